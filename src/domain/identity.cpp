/*
 * Turns identities, statuses and platforms into text and back, and decides which files count as
 * models. What Subject::to_text writes, Subject::parse reads, so the two must change together.
 * Both recognisers first pass the path through file_stem_with_extension, which holds the shared
 * file checks, then apply their own id rule and model kind. Unknown text or an unsuitable file
 * gives nullopt, except that an unknown device status reads as revoked.
 */
#include "domain/identity.hpp"

#include <system_error>

#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"

namespace velmarin::domain {

std::string debug(const DeviceId& id) {
    return "DeviceId(" + debug_quoted(id.text()) + ")";
}

std::string debug(const ModelId& id) {
    return "ModelId(" + debug_quoted(id.text()) + ")";
}

std::string Subject::to_text() const {
    switch (kind_) {
        case Kind::Device:
            return "device:" + id_;
        case Kind::Owner:
            return "owner:local";
        case Kind::Peer:
            return "peer:" + id_;
    }
    return {};
}

// Only the first colon separates, so "device:a:b" is the device "a:b". An empty id is refused:
// "peer:" gives nullopt, as does "owner:" followed by anything but "local".
std::optional<Subject> Subject::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto prefix = text.substr(0, colon);
    const auto rest = text.substr(colon + 1);
    if (prefix == "device" && !rest.empty()) {
        return Subject::device(DeviceId(std::string(rest)));
    }
    if (prefix == "owner" && rest == "local") {
        return Subject::owner();
    }
    if (prefix == "peer" && !rest.empty()) {
        return Subject::peer(PeerId(std::string(rest)));
    }
    return std::nullopt;
}

DeviceStatus parse_device_status(std::string_view text) {
    return text == "active" ? DeviceStatus::Active : DeviceStatus::Revoked;
}

std::string_view to_string(DeviceStatus status) {
    return status == DeviceStatus::Active ? "active" : "revoked";
}

DevicePair DevicePair::make(DeviceId a, DeviceId b) {
    // Both argument orders give the same pair: "b", "a" and "a", "b" each end with "a" first, so
    // the defaulted comparisons treat them as equal. Two equal ids are accepted.
    if (a <= b) {
        return DevicePair{std::move(a), std::move(b)};
    }
    return DevicePair{std::move(b), std::move(a)};
}

std::optional<Platform> parse_platform(std::string_view text) {
    if (text == "windows") {
        return Platform::Windows;
    }
    if (text == "macos") {
        return Platform::Macos;
    }
    return std::nullopt;
}

std::string_view to_string(Platform platform) {
    return platform == Platform::Windows ? "windows" : "macos";
}

namespace {

// The stem of a regular file whose extension is exactly `extension`, when it is valid UTF-8.
std::optional<std::string> file_stem_with_extension(const std::filesystem::path& path,
                                                    std::string_view extension) {
    // With the error_code overload a missing or unreadable path is just not a model, instead of an
    // exception. Symbolic links are followed, so a link to a regular file passes.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
        return std::nullopt;
    }
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides: "a.b.bin" has the stem "a.b". A name such as ".bin" has no stem and is
    // refused, and the case must match, so "x.BIN" is no "bin" file.
    if (dot == std::string::npos || dot == 0 ||
        std::string_view(name).substr(dot + 1) != extension) {
        return std::nullopt;
    }
    std::string stem = name.substr(0, dot);
    if (!is_valid_utf8(stem)) {
        return std::nullopt;
    }
    return stem;
}

}  // namespace

std::optional<ModelFile> GgmlBinRecogniser::recognise(const std::filesystem::path& path) const {
    auto stem = file_stem_with_extension(path, "bin");
    if (!stem) {
        return std::nullopt;
    }
    std::string id = *stem;
    // "ggml-large-v3.bin" gets the id "large-v3", the same id "large-v3.bin" would get; the path
    // keeps the real file name.
    if (id.size() > 4 && id.starts_with("ggml-")) {
        id = id.substr(5);
    }
    return ModelFile{ModelId(std::move(id)), engine_, path, ModelKind::Transcription};
}

std::optional<ModelFile> GgufRecogniser::recognise(const std::filesystem::path& path) const {
    auto stem = file_stem_with_extension(path, "gguf");
    if (!stem) {
        return std::nullopt;
    }
    return ModelFile{ModelId(std::move(*stem)), engine_, path, ModelKind::Instruct};
}

std::shared_ptr<ModelRecogniser> recognise_ggml_bin(EngineId engine) {
    return std::make_shared<GgmlBinRecogniser>(std::move(engine));
}

std::shared_ptr<ModelRecogniser> recognise_gguf(EngineId engine) {
    return std::make_shared<GgufRecogniser>(std::move(engine));
}

}  // namespace velmarin::domain

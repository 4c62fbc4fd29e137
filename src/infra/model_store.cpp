#include "infra/model_store.hpp"

#include <algorithm>
#include <system_error>

#include "app/catalogue_file_recogniser.hpp"
#include "domain/log.hpp"

namespace velmarin::infra {

std::vector<std::shared_ptr<domain::ModelRecogniser>> model_recognisers(
    std::shared_ptr<const app::ModelCatalogue> catalogue) {
    return {
        app::recognise_catalogue_file(std::move(catalogue)),
        domain::recognise_ggml_bin(domain::EngineId(std::string(domain::kWhisperEngine))),
        domain::recognise_gguf(domain::EngineId(std::string(domain::kLlamaEngine))),
    };
}

namespace {

constexpr std::string_view kTarget = "velmarin_infra::model_store";

// A directory that is not there, or that this user may not read, holds no models; any other
// failure (no descriptor, no memory, an I/O error) leaves what is installed unknown.
bool holds_nothing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::unexpected<domain::TranscribeError> listing_failed(const std::filesystem::path& dir,
                                                        const std::error_code& error) {
    domain::log::warn(kTarget, "the model directory could not be listed",
                      {{"dir", dir.string()}, {"error", error.message()}});
    return std::unexpected(domain::TranscribeError::listing_failed(error.message()));
}

}  // namespace

std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> scan_model_dir(
    const std::filesystem::path& dir,
    const std::vector<std::shared_ptr<domain::ModelRecogniser>>& recognisers) {
    std::vector<domain::ModelFile> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        if (!holds_nothing(ec)) {
            return listing_failed(dir, ec);
        }
        domain::log::warn(kTarget, "model directory is not readable", {{"dir", dir.string()}});
        return found;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        for (const auto& recogniser : recognisers) {
            if (auto file = recogniser->recognise(it->path())) {
                found.push_back(std::move(*file));
                break;
            }
        }
    }
    // A listing that stops part-way is as unknown as one that never started.
    if (ec) {
        return listing_failed(dir, ec);
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const domain::ModelFile& a, const domain::ModelFile& b) { return a.id < b.id; });
    return found;
}

std::expected<domain::ModelFile, domain::TranscribeError> ModelDirectory::find(
    const domain::ModelId& id) {
    auto files = scan_model_dir(dir_, recognisers_);
    if (!files) {
        return std::unexpected(std::move(files).error());
    }
    for (auto& file : *files) {
        if (file.id == id) {
            return std::move(file);
        }
    }
    return std::unexpected(domain::TranscribeError::not_installed(id));
}

std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> ModelDirectory::list() {
    return scan_model_dir(dir_, recognisers_);
}

}  // namespace velmarin::infra

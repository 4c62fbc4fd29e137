/*
 * Turns catalogue entries into a bundle's manifest, writes that manifest as JSON and reads it
 * back. On the way out, bundle_entry and new_manifest build a Manifest in memory, and
 * write_bundle_manifest lays it out and pushes it through a file descriptor. Reading is strict:
 * size, UTF-8, repeated keys and field types are checked in turn, and the first failure gives no
 * manifest at all instead of a partial one. The functions share no state beyond the file itself,
 * whose name is the same on both sides.
 */
#include "infra/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "domain/timestamp.hpp"
#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Equals 16,777,216 bytes. The reader compares after adding a block, so its text can pass this
// limit by at most one block before it gives up.
constexpr std::uint64_t kMostManifestBytes = 16 * 1024 * 1024;

// An absent key and a value of another type, null included, both give none, so callers cannot tell
// the two apart.
std::optional<std::string> text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The parser marks a number as unsigned only when it is an integer without a minus sign that fits
// 64 bits, so -1, 12.0 and "12" in quotes all give none.
std::optional<std::uint64_t> unsigned_of(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) {
        return std::nullopt;
    }
    return found->get<std::uint64_t>();
}

// All five fields are needed: one that is missing or of the wrong type refuses the whole item.
std::optional<BundleEntry> read_entry(const json& item) {
    if (!item.is_object()) {
        return std::nullopt;
    }
    auto id = text_of(item, "id");
    auto display_name = text_of(item, "display_name");
    auto file_name = text_of(item, "file_name");
    auto sha256 = text_of(item, "sha256");
    const auto size = unsigned_of(item, "size_bytes");
    if (!id || !display_name || !file_name || !sha256 || !size) {
        return std::nullopt;
    }
    return BundleEntry{.id = std::move(*id),
                       .display_name = std::move(*display_name),
                       .file_name = std::move(*file_name),
                       .sha256 = std::move(*sha256),
                       .size_bytes = *size};
}

}  // namespace

BundleEntry bundle_entry(const app::CatalogueEntry& entry) {
    return BundleEntry{.id = entry.id.text(),
                       .display_name = entry.display_name,
                       .file_name = entry.file_name,
                       .sha256 = entry.sha256,
                       .size_bytes = entry.size_bytes};
}

Manifest new_manifest(std::chrono::system_clock::time_point created, std::string built_by,
                      std::span<const app::CatalogueEntry> entries) {
    // floor drops the fraction of a second, so a bundle made at 10:15:30.9 is stamped 10:15:30.
    Manifest manifest{
        .version = 1,
        .created_at = domain::format_timestamp(std::chrono::floor<std::chrono::seconds>(created)),
        .built_by = std::move(built_by),
        .models = {}};
    for (const auto& entry : entries) {
        manifest.models.push_back(bundle_entry(entry));
    }
    return manifest;
}

std::expected<std::filesystem::path, std::string> write_bundle_manifest(
    const std::filesystem::path& dir, const Manifest& manifest) {
    // ordered_json keeps keys in the order they are assigned here. The plain json type would sort
    // them by name and put "built_by" first.
    ordered_json document = ordered_json::object();
    document["version"] = manifest.version;
    document["created_at"] = manifest.created_at;
    document["built_by"] = manifest.built_by;
    document["models"] = ordered_json::array();
    for (const auto& model : manifest.models) {
        ordered_json item = ordered_json::object();
        item["id"] = model.id;
        item["display_name"] = model.display_name;
        item["file_name"] = model.file_name;
        item["sha256"] = model.sha256;
        item["size_bytes"] = model.size_bytes;
        document["models"].push_back(std::move(item));
    }
    // With the replace handler, bytes that are not UTF-8 become the replacement character. The
    // default handler would throw instead, past the error result this function promises.
    const std::string text =
        document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    const auto path = dir / kManifestName;
    // O_TRUNC matters when a longer manifest is already there: its old tail would otherwise follow
    // the new text, and the reader refuses anything after the document.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    std::string_view rest = text;
    // One write may take fewer bytes than asked: of 10,000 bytes, 4,096 written leaves 5,904 for
    // the next round. An interrupted call took nothing and is repeated with the same rest.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            // close may overwrite errno, so the reason for the failed write is saved first.
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::error_code(error, std::system_category()).message());
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only on close, so success is not claimed before it.
    if (::close(fd) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    return path;
}

std::optional<Manifest> read_bundle_manifest(const std::filesystem::path& dir) {
    std::ifstream in(dir / kManifestName, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    // The last block is usually short: read then fails while gcount still counts its bytes, and
    // the second condition keeps them. A file of 70,000 bytes arrives as 65,536 and then 4,464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMostManifestBytes) {
            return std::nullopt;
        }
    }
    if (!domain::is_valid_utf8(text)) {
        return std::nullopt;
    }
    // A key given twice in one object makes the manifest ambiguous: it counts as none.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    // The sets form a stack with one set for each object open at that moment. So "id" may appear
    // in every model, but not twice in the same one.
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end && !keys.empty()) {
            keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty()) {
            repeated = repeated || !keys.back().insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    // The last argument turns exceptions off: malformed text, or text after the document, gives a
    // discarded value to test.
    const json document = json::parse(text, watch, false);
    if (document.is_discarded() || repeated || !document.is_object()) {
        return std::nullopt;
    }
    const auto version = unsigned_of(document, "version");
    auto created_at = text_of(document, "created_at");
    auto built_by = text_of(document, "built_by");
    const auto models = document.find("models");
    // The version stays in 64 bits until this test, so 4,294,967,296 is refused; the cast below
    // would make it 0. Numbers other than 1 pass if they fit.
    if (!version || *version > std::numeric_limits<std::uint32_t>::max() || !created_at ||
        !built_by || models == document.end() || !models->is_array()) {
        return std::nullopt;
    }
    Manifest manifest{.version = static_cast<std::uint32_t>(*version),
                      .created_at = std::move(*created_at),
                      .built_by = std::move(*built_by),
                      .models = {}};
    for (const auto& item : *models) {
        auto entry = read_entry(item);
        if (!entry) {
            return std::nullopt;
        }
        manifest.models.push_back(std::move(*entry));
    }
    return manifest;
}

}  // namespace velmarin::infra

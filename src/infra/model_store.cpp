#include "infra/model_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// An entry the system failed to examine: named in the cause, for the administrator to look at.
std::unexpected<domain::TranscribeError> entry_failed(const std::filesystem::path& dir,
                                                      const std::filesystem::path& entry,
                                                      int error) {
    const auto message = std::system_category().message(error);
    domain::log::warn(kTarget, "the model directory could not be listed",
                      {{"dir", dir.string()}, {"path", entry.string()}, {"error", message}});
    return std::unexpected(
        domain::TranscribeError::listing_failed(entry.filename().string() + ": " + message));
}

// An entry that names nothing this user can reach: a link whose target is absent or not
// searchable, a loop of links. Any other failure to examine it is the system's.
bool leads_nowhere(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
           error == EACCES || error == EPERM;
}

// Whether the entry itself is gone (removed since the directory was read), not only its target.
bool vanished(const std::filesystem::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) != 0 && errno == ENOENT;
}

}  // namespace

int stat_entry(const std::filesystem::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? 0 : errno;
}

bool ModelDirectory::warned_before(const std::filesystem::path& path) {
    std::lock_guard lock(warned_mutex_);
    return !warned_.insert(path).second;
}

void ModelDirectory::leads_somewhere(const std::filesystem::path& path) {
    std::lock_guard lock(warned_mutex_);
    warned_.erase(path);
}

std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> ModelDirectory::list() {
    std::vector<domain::ModelFile> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) {
        if (!holds_nothing(ec)) {
            return listing_failed(dir_, ec);
        }
        domain::log::warn(kTarget, "model directory is not readable", {{"dir", dir_.string()}});
        return found;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (const int error = examine_(path); error != 0) {
            // What the system failed to examine may be a model: the listing is as unknown as one
            // that stopped part-way.
            if (!leads_nowhere(error)) {
                return entry_failed(dir_, path, error);
            }
            if (!vanished(path) && !warned_before(path)) {
                domain::log::warn(
                    kTarget, "an entry of the model directory leads nowhere; skipped",
                    {{"path", path.string()}, {"error", std::system_category().message(error)}});
            }
            continue;
        }
        leads_somewhere(path);
        for (const auto& recogniser : recognisers_) {
            if (auto file = recogniser->recognise(path)) {
                found.push_back(std::move(*file));
                break;
            }
        }
    }
    // A listing that stops part-way is as unknown as one that never started.
    if (ec) {
        return listing_failed(dir_, ec);
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const domain::ModelFile& a, const domain::ModelFile& b) { return a.id < b.id; });
    return found;
}

std::expected<domain::ModelFile, domain::TranscribeError> ModelDirectory::find(
    const domain::ModelId& id) {
    auto files = list();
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

}  // namespace velmarin::infra

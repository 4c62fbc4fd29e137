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

std::vector<domain::ModelFile> scan_model_dir(
    const std::filesystem::path& dir,
    const std::vector<std::shared_ptr<domain::ModelRecogniser>>& recognisers) {
    std::vector<domain::ModelFile> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        domain::log::warn("velmarin_infra::model_store", "model directory is not readable",
                          {{"dir", dir.string()}});
        return found;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        for (const auto& recogniser : recognisers) {
            if (auto file = recogniser->recognise(it->path())) {
                found.push_back(std::move(*file));
                break;
            }
        }
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const domain::ModelFile& a, const domain::ModelFile& b) { return a.id < b.id; });
    return found;
}

std::expected<domain::ModelFile, domain::TranscribeError> ModelDirectory::find(
    const domain::ModelId& id) {
    for (auto& file : scan_model_dir(dir_, recognisers_)) {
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

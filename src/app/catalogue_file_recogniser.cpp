/*
 * Matches a path against the catalogue by its last component and by what is on disk, comparing
 * names exactly and never opening the file. The model returned keeps the path as given.
 */
#include "app/catalogue_file_recogniser.hpp"
#include "domain/utf8.hpp"

#include <string>
#include <system_error>

namespace velmarin::app {

std::optional<domain::ModelFile> CatalogueFileRecogniser::recognise(
    const std::filesystem::path& path) const {
    const std::string name = path.filename().string();
    // A path ending in a separator has an empty last component, so a directory must be passed
    // without one.
    if (name.empty() || !domain::is_valid_utf8(name)) {
        return std::nullopt;
    }
    std::error_code error;
    // Follows symbolic links, so a link is judged by its target but matched by its own name.
    const auto status = std::filesystem::status(path, error);
    if (error) {
        return std::nullopt;
    }
    const bool file = std::filesystem::is_regular_file(status);
    const bool directory = std::filesystem::is_directory(status);
    for (const CatalogueEntry& entry : catalogue_->entries()) {
        const bool matches = entry.unpack ? directory && name == entry.unpack->directory
                                          : file && name == entry.file_name;
        if (matches) {
            return domain::ModelFile{
                .id = entry.id, .engine = entry.engine, .path = path, .kind = entry.kind};
        }
    }
    return std::nullopt;
}

std::shared_ptr<domain::ModelRecogniser> recognise_catalogue_file(
    std::shared_ptr<const ModelCatalogue> catalogue) {
    return std::make_shared<CatalogueFileRecogniser>(std::move(catalogue));
}

}  // namespace velmarin::app

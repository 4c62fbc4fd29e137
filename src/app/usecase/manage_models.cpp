/*
 * Joins two views of the models, the catalogue's entries and the files the store reports, and
 * matches them by id alone. Listing merges both into rows, while fetching, checking and deleting
 * first resolve the id to a catalogue entry and then hand that entry to the provisioner. An id
 * without an entry therefore ends in an error before the provisioner is reached. The class keeps
 * no state of its own between calls beyond the three shared ports.
 */
#include "app/usecase/manage_models.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace velmarin::app {

namespace {

bool passes(std::optional<domain::ModelKind> filter, domain::ModelKind kind) {
    return !filter.has_value() || *filter == kind;
}

// The error_code overload keeps a file that vanished or cannot be read from throwing: its length
// becomes 0 and the listing goes on.
std::uint64_t file_length(const std::filesystem::path& path) {
    std::error_code error;
    const auto length = std::filesystem::file_size(path, error);
    return error ? 0 : length;
}

ModelRow catalogue_row(const CatalogueEntry& entry, bool installed, std::uint64_t downloaded) {
    return ModelRow{
        .id = entry.id,
        .engine = entry.engine,
        .display_name = entry.display_name,
        .description = entry.description,
        .needed_ram = entry.needed_ram,
        .size_bytes = entry.size_bytes,
        .downloaded_bytes = downloaded,
        .kind = entry.kind,
        .recommended = entry.recommended,
        .installed = installed,
        .removable = installed,
    };
}

// Not removable, since `delete_model` needs a catalogue entry and this file has none. The id
// doubles as the display name for the same reason.
ModelRow hand_placed_row(const domain::ModelFile& file) {
    return ModelRow{
        .id = file.id,
        .engine = file.engine,
        .display_name = file.id.text(),
        .description = {},
        .needed_ram = {},
        .size_bytes = file_length(file.path),
        .downloaded_bytes = 0,
        .kind = file.kind,
        .recommended = false,
        .installed = true,
        .removable = false,
    };
}

}  // namespace

ManageModels::ManageModels(std::shared_ptr<const ModelCatalogue> catalogue,
                           std::shared_ptr<ModelStore> store,
                           std::shared_ptr<ModelProvisioner> provisioner)
    : catalogue_(std::move(catalogue)),
      store_(std::move(store)),
      provisioner_(std::move(provisioner)) {}

std::expected<std::vector<ModelRow>, domain::TranscribeError> ManageModels::list(
    std::optional<domain::ModelKind> filter) const {
    const auto listed = store_->list();
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto& files = *listed;
    const auto has_file = [&files](const domain::ModelId& id) {
        return std::ranges::any_of(files,
                                   [&id](const domain::ModelFile& file) { return file.id == id; });
    };

    std::vector<ModelRow> rows;
    for (const auto& entry : catalogue_->entries()) {
        if (!passes(filter, entry.kind)) {
            continue;
        }
        const bool installed = has_file(entry.id);
        // The provisioner is asked only about models without a file, so an installed one shows 0
        // even if part of a download remains.
        const std::uint64_t downloaded = installed ? 0 : provisioner_->partial_bytes(entry);
        rows.push_back(catalogue_row(entry, installed, downloaded));
    }
    for (const auto& file : files) {
        // `rows` grows inside this loop, so a second file with the same id is skipped too. An
        // entry the filter dropped is not in `rows`; its file is then held back only by the test
        // of the file's own kind.
        const bool listed =
            std::ranges::any_of(rows, [&file](const ModelRow& row) { return row.id == file.id; });
        if (listed || !passes(filter, file.kind)) {
            continue;
        }
        rows.push_back(hand_placed_row(file));
    }
    return rows;
}

std::expected<void, domain::ProvisionError> ManageModels::ensure(const domain::ModelId& id,
                                                                 ProgressCallback progress,
                                                                 std::stop_token cancel) const {
    auto found = entry(id);
    if (!found) {
        return std::unexpected(std::move(found).error());
    }
    const auto installed = store_->find(id);
    // Only a failed listing stops here. Any other error from `find` counts as not installed and
    // goes on to the install below.
    if (!installed && installed.error().kind == domain::TranscribeError::Kind::ListingFailed) {
        // Fetching again what may well be there would cost gigabytes on a guess.
        return std::unexpected(domain::ProvisionError::unavailable(to_string(installed.error())));
    }
    if (installed) {
        // One final report, so a caller waiting on progress still sees the end. Both figures are
        // the catalogue's size, not the file's measured length: an entry of 500 bytes reports 500
        // of 500.
        progress(InstallProgress{.downloaded_bytes = found->size_bytes,
                                 .total_bytes = found->size_bytes,
                                 .stage = InstallStage::Done});
        return {};
    }
    return provisioner_->install(*found, std::move(progress), std::move(cancel));
}

std::expected<bool, domain::ProvisionError> ManageModels::verify(const domain::ModelId& id) const {
    auto found = entry(id);
    if (!found) {
        return std::unexpected(std::move(found).error());
    }
    // The store is not consulted, so a model with an entry but no file also reaches the
    // provisioner, which decides the answer.
    return provisioner_->verify(*found);
}

std::expected<std::uint64_t, domain::ProvisionError> ManageModels::delete_model(
    const domain::ModelId& id) const {
    auto found = entry(id);
    if (!found) {
        return std::unexpected(std::move(found).error());
    }
    return provisioner_->remove(*found);
}

std::expected<CatalogueEntry, domain::ProvisionError> ManageModels::entry(
    const domain::ModelId& id) const {
    auto found = catalogue_->find(id);
    if (!found) {
        return std::unexpected(domain::ProvisionError::not_in_catalogue(id));
    }
    // Moving `found` first lets the entry be moved out instead of copied.
    return *std::move(found);
}

}  // namespace velmarin::app

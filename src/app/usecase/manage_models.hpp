#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/model_catalogue.hpp"
#include "app/port/model_provisioner.hpp"
#include "app/port/model_store.hpp"
#include "app/port/offered_models.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// One model as the catalogue and the model directory show it together.
struct ModelRow {
    domain::ModelId id;
    domain::EngineId engine;
    std::string display_name;
    std::string description;
    std::string needed_ram;
    std::uint64_t size_bytes = 0;
    // Bytes of an interrupted download; 0 once the model is installed.
    std::uint64_t downloaded_bytes = 0;
    domain::ModelKind kind = domain::ModelKind::Transcription;
    bool recommended = false;
    bool installed = false;
    bool removable = false;

    bool operator==(const ModelRow&) const = default;
};

// The offered models seen as a model store, so that workstations' listing shows installed what
// they may use and nothing that is withheld from them.
class OfferedModelFiles final : public ModelStore {
  public:
    explicit OfferedModelFiles(std::shared_ptr<OfferedModels> offered)
        : offered_(std::move(offered)) {}

    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override {
        return offered_->find(id);
    }
    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override {
        return offered_->list();
    }

  private:
    std::shared_ptr<OfferedModels> offered_;
};

// What the catalogue offers and what lies in the model directory: listing, fetching, checking and
// removing models.
class ManageModels {
  public:
    ManageModels(std::shared_ptr<const ModelCatalogue> catalogue, std::shared_ptr<ModelStore> store,
                 std::shared_ptr<ModelProvisioner> provisioner);

    // The catalogue's models in catalogue order, then the files placed by hand; no filter (nullopt)
    // lists every kind. A model directory that could not be listed is its error, never a
    // catalogue with nothing installed.
    std::expected<std::vector<ModelRow>, domain::TranscribeError> list(
        std::optional<domain::ModelKind> filter) const;

    // Fetches a catalogue model unless it is installed already; progress goes to `progress`.
    std::expected<void, domain::ProvisionError> ensure(const domain::ModelId& id,
                                                       ProgressCallback progress,
                                                       std::stop_token cancel) const;

    // Whether the installed files are intact.
    std::expected<bool, domain::ProvisionError> verify(const domain::ModelId& id) const;

    // The bytes reclaimed. A model placed by hand has no catalogue entry and cannot be deleted.
    std::expected<std::uint64_t, domain::ProvisionError> delete_model(
        const domain::ModelId& id) const;

  private:
    std::expected<CatalogueEntry, domain::ProvisionError> entry(const domain::ModelId& id) const;

    std::shared_ptr<const ModelCatalogue> catalogue_;
    std::shared_ptr<ModelStore> store_;
    std::shared_ptr<ModelProvisioner> provisioner_;
};

}  // namespace velmarin::app

#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/port/model_catalogue.hpp"
#include "app/port/model_store.hpp"
#include "domain/identity.hpp"

namespace velmarin::infra {

// The recognisers in the order the scan offers them an entry: catalogue files, then "*.bin"
// speech models, then "*.gguf" instruct models.
std::vector<std::shared_ptr<domain::ModelRecogniser>> model_recognisers(
    std::shared_ptr<const app::ModelCatalogue> catalogue);

// Every model the directory holds, sorted by id (stably: equal ids keep the listing's order).
// A directory that is missing or unreadable by this user is logged and holds nothing; one that
// could not be listed for any other reason is TranscribeError::ListingFailed.
std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> scan_model_dir(
    const std::filesystem::path& dir,
    const std::vector<std::shared_ptr<domain::ModelRecogniser>>& recognisers);

// The installed models are whatever the model directory holds, read afresh on every call so a
// file copied in by hand is seen at once.
class ModelDirectory final : public app::ModelStore {
  public:
    ModelDirectory(std::filesystem::path dir,
                   std::vector<std::shared_ptr<domain::ModelRecogniser>> recognisers)
        : dir_(std::move(dir)), recognisers_(std::move(recognisers)) {}

    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override;
    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    std::vector<std::shared_ptr<domain::ModelRecogniser>> recognisers_;
};

}  // namespace velmarin::infra

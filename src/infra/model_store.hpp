#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/port/model_catalogue.hpp"
#include "app/port/model_store.hpp"
#include "domain/identity.hpp"

namespace velmarin::infra {

// The recognisers in the order the scan offers them an entry: catalogue files, then "*.bin"
// speech models, then "*.gguf" instruct models.
std::vector<std::shared_ptr<domain::ModelRecogniser>> model_recognisers(
    std::shared_ptr<const app::ModelCatalogue> catalogue);

// Examines an entry of the model directory, links followed: 0, or the errno of the failed look.
// Tests put one in that fails as the system may.
using EntryExaminer = std::function<int(const std::filesystem::path&)>;

// The system's stat of the entry.
int stat_entry(const std::filesystem::path& path);

// The installed models are whatever the model directory holds, read afresh on every call so a
// file copied in by hand is seen at once. Every model it holds, sorted by id (stably: equal ids
// keep the listing's order). A directory that is missing or unreadable by this user is logged and
// holds nothing; one that could not be listed for any other reason, or whose entry the system
// failed to examine, is TranscribeError::ListingFailed. An entry that leads nowhere (a link to
// nothing, a loop of links) is skipped, with one warning until it leads somewhere again.
class ModelDirectory final : public app::ModelStore {
  public:
    ModelDirectory(std::filesystem::path dir,
                   std::vector<std::shared_ptr<domain::ModelRecogniser>> recognisers,
                   EntryExaminer examine = stat_entry)
        : dir_(std::move(dir)),
          recognisers_(std::move(recognisers)),
          examine_(std::move(examine)) {}

    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override;
    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    // Whether `path`, which leads nowhere, has been warned about already; it is then noted.
    bool warned_before(const std::filesystem::path& path);
    void leads_somewhere(const std::filesystem::path& path);

    std::filesystem::path dir_;
    std::vector<std::shared_ptr<domain::ModelRecogniser>> recognisers_;
    EntryExaminer examine_;
    std::mutex warned_mutex_;
    std::set<std::filesystem::path> warned_;  // under warned_mutex_
};

}  // namespace velmarin::infra

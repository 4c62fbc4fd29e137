/*
 * Asks the store and the policy again on every call and keeps no copy of either answer, so what is
 * withheld is decided at the time of the lookup or listing.
 */
#pragma once

#include <memory>

#include "app/port/model_policy.hpp"
#include "app/port/model_store.hpp"
#include "app/port/offered_models.hpp"

namespace velmarin::infra {

// What workstations may transcribe with: the installed models less those the administrator
// withholds.
class WorkstationOffer final : public app::OfferedModels {
  public:
    WorkstationOffer(std::shared_ptr<app::ModelStore> store,
                     std::shared_ptr<app::ModelPolicy> policy)
        : store_(std::move(store)), policy_(std::move(policy)) {}

    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override;
    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override;

  private:
    // Both are used without a null check, so neither may be null.
    std::shared_ptr<app::ModelStore> store_;
    std::shared_ptr<app::ModelPolicy> policy_;
};

}  // namespace velmarin::infra

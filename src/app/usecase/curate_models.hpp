#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/port/model_installs.hpp"
#include "app/port/model_policy.hpp"
#include "app/usecase/manage_models.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// One model row as the administrator sees it.
struct CuratedModel {
    ModelRow model;
    bool offered = false;
    std::optional<InstallProgress> installing;
    // The text of the last failed install.
    std::optional<std::string> failure;

    bool operator==(const CuratedModel&) const = default;
};

// True when no row other than the one with `id` is an installed, offered transcription model.
bool is_only_offered_model(std::span<const CuratedModel> rows, const domain::ModelId& id);

// The administrator's view of the models: which are offered to workstations, how their installs
// are going, and offering, withholding and removing them.
class CurateModels {
  public:
    CurateModels(std::shared_ptr<ManageModels> manage, std::shared_ptr<ModelPolicy> policy,
                 std::shared_ptr<ModelInstalls> installs, bool can_install);

    // The model directory's listing error, when it could not be listed.
    std::expected<std::vector<CuratedModel>, domain::TranscribeError> list() const;

    // Offers (true) or withholds (false) a model. The last installed, offered transcription model
    // stays offered, so workstations are never left with nothing to transcribe with.
    std::expected<void, domain::CurateError> set_offered(const domain::ModelId& id,
                                                         bool offer) const;

    std::expected<std::uint64_t, domain::ProvisionError> remove(const domain::ModelId& id) const;

    // Whether this server can fetch models at all.
    bool can_install() const { return can_install_; }

  private:
    std::shared_ptr<ManageModels> manage_;
    std::shared_ptr<ModelPolicy> policy_;
    std::shared_ptr<ModelInstalls> installs_;
    bool can_install_;
};

}  // namespace velmarin::app

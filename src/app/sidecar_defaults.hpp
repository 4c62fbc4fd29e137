#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/client_updates.hpp"
#include "app/port/llm.hpp"
#include "app/port/model_policy.hpp"
#include "app/port/model_provisioner.hpp"
#include "app/port/published_release.hpp"

// Fixed port objects for the modes that have nothing behind a port: a sidecar keeps no store and
// hands out no installers, a server may be told not to download models or not to look for
// releases, and one may have no AI-formatting runtime. Each answers at once, holds no state and
// touches no disk, network or lock.
namespace velmarin::app {

inline constexpr std::string_view kNoWorkstationsToWithholdFrom =
    "this deployment has no workstations to withhold anything from";
inline constexpr std::string_view kNoWorkstationsToTell =
    "this deployment has no workstations to tell";
inline constexpr std::string_view kNothingToConfigure = "this deployment has nothing to configure";

// The model policy of a server without a store: everything is offered.
class NoWorkstationsPolicy final : public ModelPolicy {
  public:
    bool is_offered(const domain::ModelId& model) override;
    std::vector<domain::ModelId> withheld() override;
    std::expected<void, std::string> set_offered(const domain::ModelId& model,
                                                 bool offered) override;
};

// The update settings of a server without a store: both on, neither settable.
class NothingToConfigure final : public UpdatePolicy {
  public:
    bool workstation_updates() override;
    std::expected<void, std::string> set_workstation_updates(bool on) override;
    bool check_for_updates() override;
    std::expected<void, std::string> set_check_for_updates(bool on) override;
};

// The client releases of a sidecar: none.
class NoInstallers final : public ClientReleases {
  public:
    std::vector<ClientInstaller> offered() override;
    std::optional<ClientInstaller> installer(domain::Platform platform) override;
    void refresh(std::stop_token stop) override;
};

// The provisioner of a server that must never fetch a model.
class NoDownloads final : public ModelProvisioner {
  public:
    std::expected<void, domain::ProvisionError> install(const CatalogueEntry& entry,
                                                        ProgressCallback progress,
                                                        std::stop_token cancel) override;
    std::expected<bool, domain::ProvisionError> verify(const CatalogueEntry& entry) override;
    std::expected<std::uint64_t, domain::ProvisionError> remove(
        const CatalogueEntry& entry) override;
    std::uint64_t partial_bytes(const CatalogueEntry& entry) override;
};

// The published release when the release check is off: never any.
class NoRelease final : public PublishedRelease {
  public:
    std::optional<std::string> published() const override;
};

// The formatting runtime of a server that found none. It keeps the port's own `place`.
class NoInstructRuntime final : public InstructRuntime {
  public:
    std::expected<PreparedModel, domain::InstructError> prepare(const domain::ModelId& model,
                                                                std::uint32_t context) override;
    std::expected<Completion, domain::InstructError> complete(CompletionRequest request) override;
    void release() override;
};

}  // namespace velmarin::app

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/port/audit.hpp"
#include "app/port/client_updates.hpp"
#include "app/port/deployment.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/curate_models.hpp"
#include "app/usecase/enrol.hpp"
#include "app/usecase/report_health.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Everything the admin page shows, gathered in one call.
struct AdminOverview {
    std::string deployment;
    std::string enrolment_code;
    std::vector<domain::Device> devices;
    // The newest records, or why the history could not be read: a broken history is shown as a
    // problem on the page, not as a failure of the whole page.
    std::variant<std::vector<AuditRecord>, std::string> history;
    ServerFacts server;
    std::vector<ClientInstaller> clients;
    bool announce_to_workstations = false;
    bool asks_upstream = false;
    // The models, or why the model directory could not be listed: shown as a problem on the page,
    // as a broken history is.
    std::variant<std::vector<CuratedModel>, std::string> models;
    bool can_install_models = false;
    std::optional<CardsView> cards;
};

// The practice server's admin surface: its overview, and whether the deployment has been used,
// which decides whether the first administrator password may still be claimed over the web.
class Administer {
  public:
    static constexpr std::uint32_t kHistoryLength = 50;

    Administer(std::shared_ptr<Enrol> enrol, std::shared_ptr<AuditLog> audit,
               std::shared_ptr<DeploymentIdentity> identity,
               std::shared_ptr<const ReportHealth> health, std::shared_ptr<ClientReleases> clients,
               std::shared_ptr<UpdatePolicy> updates, std::shared_ptr<CurateModels> models,
               std::shared_ptr<ArrangeCards> cards);

    // Fails only when the workstation list cannot be read.
    std::expected<AdminOverview, domain::EnrolError> overview() const;

    // True once any workstation has enrolled, revoked ones included, and also when the list
    // cannot be read: a store fault must never reopen the first-run page on a used server.
    bool has_been_used() const;

    std::string deployment_id() const;

  private:
    std::shared_ptr<Enrol> enrol_;
    std::shared_ptr<AuditLog> audit_;
    std::shared_ptr<DeploymentIdentity> identity_;
    std::shared_ptr<const ReportHealth> health_;
    std::shared_ptr<ClientReleases> clients_;
    std::shared_ptr<UpdatePolicy> updates_;
    std::shared_ptr<CurateModels> models_;
    std::shared_ptr<ArrangeCards> cards_;
};

}  // namespace velmarin::app

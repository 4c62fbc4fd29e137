/*
 * Gathers the admin page's data from the sources handed in at construction, and answers whether
 * the deployment has been used. overview() asks each source in turn and folds a model or history
 * error into its field as text, while an unreadable workstation list ends the call.
 * has_been_used() reads the same list but turns an error into a plain answer. Nothing is cached
 * between calls.
 */
#include "app/usecase/administer.hpp"

#include <utility>

#include "domain/log.hpp"

namespace velmarin::app {

// Only cards may be null, since overview() tests it; the other seven pointers are dereferenced
// there without a test.
Administer::Administer(std::shared_ptr<Enrol> enrol, std::shared_ptr<AuditLog> audit,
                       std::shared_ptr<DeploymentIdentity> identity,
                       std::shared_ptr<const ReportHealth> health,
                       std::shared_ptr<ClientReleases> clients,
                       std::shared_ptr<UpdatePolicy> updates, std::shared_ptr<CurateModels> models,
                       std::shared_ptr<ArrangeCards> cards)
    : enrol_(std::move(enrol)),
      audit_(std::move(audit)),
      identity_(std::move(identity)),
      health_(std::move(health)),
      clients_(std::move(clients)),
      updates_(std::move(updates)),
      models_(std::move(models)),
      cards_(std::move(cards)) {}

std::expected<AdminOverview, domain::EnrolError> Administer::overview() const {
    AdminOverview overview;
    if (auto models = models_->list()) {
        overview.models = std::move(*models);
    } else {
        overview.models = to_string(models.error());
    }
    overview.can_install_models = models_->can_install();
    overview.deployment = identity_->deployment_id();
    overview.enrolment_code = identity_->enrolment_code();
    auto devices = enrol_->list_devices();
    if (!devices) {
        // Returning here drops what was gathered above, and the history and later fields are not
        // asked for.
        return std::unexpected(std::move(devices.error()));
    }
    overview.devices = std::move(*devices);
    auto history = audit_->recent(kHistoryLength);
    if (history) {
        overview.history = std::move(*history);
    } else {
        overview.history = to_string(history.error());
    }
    overview.server = health_->server();
    overview.clients = clients_->offered();
    overview.announce_to_workstations = updates_->workstation_updates();
    overview.asks_upstream = updates_->check_for_updates();
    if (cards_) {
        overview.cards = cards_->view();
    }
    return overview;
}

bool Administer::has_been_used() const {
    auto devices = enrol_->list_devices();
    if (!devices) {
        // The caller sees only true and cannot tell a failed read from a used deployment, so the
        // cause goes to the log.
        domain::log::error(
            "velmarin_app::usecase::administer",
            "the workstation list could not be read, so this deployment is treated as one that "
            "has been used",
            {{"error", to_string(devices.error())}});
        return true;
    }
    return !devices->empty();
}

std::string Administer::deployment_id() const {
    return identity_->deployment_id();
}

}  // namespace velmarin::app

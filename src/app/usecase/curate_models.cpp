/*
 * Joins the model listing with the offer policy and the install state, and guards the offering of
 * models. list() builds one row per model, and set_offered() works from a fresh list() so that its
 * check sees the present state before the policy is changed. Removal is handed to manage_.
 */
#include "app/usecase/curate_models.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::app {

// The row with this id is skipped, so the answer says nothing about that model itself. Empty rows
// give true.
bool is_only_offered_model(std::span<const CuratedModel> rows, const domain::ModelId& id) {
    return std::ranges::none_of(rows, [&id](const CuratedModel& row) {
        return row.model.id != id && row.model.kind == domain::ModelKind::Transcription &&
               row.model.installed && row.offered;
    });
}

CurateModels::CurateModels(std::shared_ptr<ManageModels> manage,
                           std::shared_ptr<ModelPolicy> policy,
                           std::shared_ptr<ModelInstalls> installs, bool can_install)
    : manage_(std::move(manage)),
      policy_(std::move(policy)),
      installs_(std::move(installs)),
      can_install_(can_install) {}

std::expected<std::vector<CuratedModel>, domain::TranscribeError> CurateModels::list() const {
    auto rows = manage_->list(std::nullopt);
    if (!rows) {
        return std::unexpected(std::move(rows).error());
    }
    std::vector<CuratedModel> curated;
    for (auto& row : *rows) {
        // These three lookups use row.id, so they have to come before the row is moved into the
        // curated entry.
        const bool offered = policy_->is_offered(row.id);
        auto installing = installs_->progress(row.id);
        auto failure = installs_->failure(row.id);
        curated.push_back(CuratedModel{.model = std::move(row),
                                       .offered = offered,
                                       .installing = std::move(installing),
                                       .failure = std::move(failure)});
    }
    return curated;
}

std::expected<void, domain::CurateError> CurateModels::set_offered(const domain::ModelId& id,
                                                                   bool offer) const {
    const auto listed = list();
    if (!listed) {
        // Whether this is the last offered model cannot be told from a listing that failed.
        return std::unexpected(domain::CurateError::unavailable(to_string(listed.error())));
    }
    const auto& rows = *listed;
    const auto row = std::ranges::find_if(
        rows, [&id](const CuratedModel& curated) { return curated.model.id == id; });
    if (row == rows.end()) {
        return std::unexpected(domain::CurateError::no_such_model(id));
    }
    // Only withholding a transcription model can be refused here. With A and B both installed and
    // offered, withholding A passes because B remains; withholding B after that is refused.
    if (!offer && row->model.kind == domain::ModelKind::Transcription &&
        is_only_offered_model(rows, id)) {
        return std::unexpected(domain::CurateError::only_offered_model());
    }
    // The policy can still refuse the change itself, and its error is passed on as a policy error.
    if (auto refused = policy_->set_offered(id, offer); !refused) {
        return std::unexpected(domain::CurateError::policy(std::move(refused).error()));
    }
    return {};
}

std::expected<std::uint64_t, domain::ProvisionError> CurateModels::remove(
    const domain::ModelId& id) const {
    return manage_->delete_model(id);
}

}  // namespace velmarin::app

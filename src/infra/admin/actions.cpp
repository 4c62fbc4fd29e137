/*
 * Carries out administrator actions by calling the services held in AdministrationState and
 * turning each result into a response. The actions on cards, models, workstations and pairs take a
 * parsed path whose api flag picks the form of the answer, and failures there go through
 * problem_response or card_change_refusal with a status chosen here. cards and relay may be null
 * and are tested before use; the other services are used without a test, so they must be set.
 */
#include "infra/admin/actions.hpp"

#include <algorithm>

#include "infra/admin/views.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kNoCards = "this server has no cards to arrange";

std::string no_such_model(std::string_view id) {
    return "no model on this server is called " + std::string(id);
}

// Any action other than "off", "up" or "forget" becomes "on", so the path must already hold a
// known action when it gets here.
app::CardChange card_change(const CardActionPath& path, bool confirm) {
    app::CardChange change = path.action == "off"      ? app::CardChange::off(path.card, confirm)
                             : path.action == "up"     ? app::CardChange::up(path.card)
                             : path.action == "forget" ? app::CardChange::forget(path.card)
                                                       : app::CardChange::on(path.card);
    // Sets the flag on every kind of change, including those whose factory takes no confirm
    // argument.
    change.confirm = confirm;
    return change;
}

}  // namespace

AdminResponse overview_json(const AdministrationState& state) {
    auto overview = state.administer->overview();
    if (!overview) {
        return json_error_response(500, to_string(overview.error()));
    }
    return json_response(200, overview_view(*overview));
}

AdminResponse client_download(const AdministrationState& state, domain::Platform platform) {
    const std::string name(domain::to_string(platform));
    auto installer = state.clients->installer(platform);
    if (!installer) {
        return text_response(404, "this server holds no " + name + " client\n");
    }
    // A release can be known before its file is on disk: no installer at all answers 404, while an
    // installer without a path answers 503, so the caller can tell "not offered" from "try later".
    if (!installer->path) {
        return text_response(503, "the " + name + " client " + installer->release.version +
                                      " is still being fetched\n");
    }
    return download_response(*installer->path, installer->release.size_bytes,
                             installer->release.file_name);
}

AdminResponse card_action(const AdministrationState& state, const AdminRequest& request,
                          const CardActionPath& path) {
    if (!state.cards) {
        return problem_response(path.api, 404, kNoCards);
    }
    // Only the exact value "yes" confirms; any other value leaves the change unconfirmed.
    const bool confirm = form_field(request, "confirm") == "yes";
    auto changed = state.cards->change(card_change(path, confirm));
    if (!changed) {
        // The path carries the whole change, so the confirmation repeats no field.
        return card_change_refusal(changed.error(), path.api,
                                   "/admin/cards/" + path.card.text() + "/" + path.action, {});
    }
    if (!path.api) {
        return see_other("/admin");
    }
    return admin_reply(200, kJson, card_action_body(path.card, path.action));
}

// The model list is read first and the id must be in it, so every action below works on a listed
// model. A list that cannot be read answers 503, not 404, because it says nothing about whether
// the model exists.
AdminResponse model_action(const AdministrationState& state, const AdminRequest& request,
                           const ModelActionPath& path) {
    const domain::ModelId id(path.model);
    const auto listed = state.models->list();
    if (!listed) {
        return problem_response(path.api, 503, to_string(listed.error()));
    }
    const auto& rows = *listed;
    if (std::ranges::none_of(rows, [&id](const auto& row) { return row.model.id == id; })) {
        return problem_response(path.api, 404, no_such_model(path.model));
    }
    switch (path.action) {
        case ModelAction::Install: {
            if (!state.models->can_install()) {
                return problem_response(path.api, 409,
                                        "this server was started without a way to fetch models");
            }
            // Only a finished or failed record is forgotten; a running install keeps its progress
            // and the second start is refused.
            state.installs->forget_install(id);
            // start_install has the last word on whether an install may begin; its refusal becomes
            // a 409 carrying its own text.
            if (auto started = state.installs->start_install(id); !started) {
                return problem_response(path.api, 409, to_string(started.error()));
            }
            return model_action_reply(path.api, path.model, "started");
        }
        case ModelAction::Cancel:
            // The result of the cancel is not looked at, so the answer is "stopped" whether or not
            // an install was running.
            state.installs->cancel_install(id);
            return model_action_reply(path.api, path.model, "stopped");
        case ModelAction::Remove: {
            // The install is cancelled and its record forgotten before the files go. Both steps
            // stand even when the removal is then refused with 409.
            state.installs->cancel_install(id);
            state.installs->forget_install(id);
            auto removed = state.models->remove(id);
            if (!removed) {
                return problem_response(path.api, 409, to_string(removed.error()));
            }
            return model_action_reply(path.api, path.model, {{"reclaimed_bytes", *removed}});
        }
        // The only action that leaves the switch; the code after it handles offering and nothing
        // else.
        case ModelAction::Offer:
            break;
    }
    // Anything but "on" withdraws the offer.
    const bool offer = form_field(request, "offer") == "on";
    if (auto set = state.models->set_offered(id, offer); !set) {
        const auto& error = set.error();
        // An unknown model gives 404, withdrawing the only offered model 409, an unavailable store
        // 503, and any other kind 500.
        const std::uint16_t status = error.kind == domain::CurateError::Kind::NoSuchModel ? 404
                                     : error.kind == domain::CurateError::Kind::OnlyOfferedModel
                                         ? 409
                                     : error.kind == domain::CurateError::Kind::Unavailable ? 503
                                                                                            : 500;
        return problem_response(path.api, status, to_string(error));
    }
    return model_action_reply(path.api, path.model, {{"offered", offer}});
}

// Every refusal from enrolment answers 404, whatever its cause; the error's text is what tells
// causes apart.
AdminResponse revoke_workstation(const AdministrationState& state, const DeviceRevokePath& path) {
    // Enrolment records the revoke in the history itself.
    auto revoked = state.enrol->revoke(domain::DeviceId(path.device));
    if (!revoked) {
        // A failed revoke is not a success on either path.
        return problem_response(path.api, 404, to_string(revoked.error()));
    }
    if (!path.api) {
        return see_other("/admin");
    }
    return json_response(200, revoke_view(path.device));
}

// Having no relay is a lasting state of this server and answers 404; a relay that fails to unpair
// answers 503. The two ids are passed on in the order the path gave them.
AdminResponse break_pair(const AdministrationState& state, const PairBreakPath& path) {
    if (!state.relay) {
        return problem_response(path.api, 404,
                                "this server carries no reports between workstations");
    }
    auto unpaired =
        state.relay->unpair(domain::DeviceId(path.first), domain::DeviceId(path.second));
    if (!unpaired) {
        return problem_response(path.api, 503, to_string(unpaired.error()));
    }
    if (!path.api) {
        return see_other("/admin");
    }
    return json_response(200, pair_view(path.first, path.second));
}

}  // namespace velmarin::infra::admin

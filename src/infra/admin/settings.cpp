/*
 * Carries out the setting and password changes posted to the admin surface. Each handler reads its
 * form fields, passes the wish to a port held in the administration state, and turns a refusal
 * from that port into an error reply. On success the api flag picks the form of the answer: JSON
 * for an API client, a redirect to /admin for the page. The handlers keep no state of their own.
 */
#include "infra/admin/settings.hpp"

#include "domain/log.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/views.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kTarget = "velmarin_infra::admin";

// A refused setting: the JSON error, or its text alone with a line feed.
AdminResponse setting_refused(bool api, std::uint16_t status, const std::string& text) {
    if (api) {
        return json_error_response(status, text);
    }
    return text_response(status, text + "\n");
}

}  // namespace

AdminResponse set_update_check(const AdministrationState& state, const AdminRequest& request,
                               bool api) {
    // A missing field compares unequal to "on", so a post without it switches the check off.
    const bool want = form_field(request, "check") == "on";
    if (auto set = state.updates->set_check_for_updates(want); !set) {
        return setting_refused(api, 409, set.error());
    }
    if (!api) {
        return see_other("/admin");
    }
    // The body is built from the value just accepted; the port is not asked again.
    return admin_reply(200, kJson, update_check_body(want));
}

AdminResponse set_update_announcement(const AdministrationState& state, const AdminRequest& request,
                                      bool api) {
    const bool want = form_field(request, "announce") == "on";
    if (auto set = state.updates->set_workstation_updates(want); !set) {
        return setting_refused(api, 500, set.error());
    }
    if (!api) {
        return see_other("/admin");
    }
    return admin_reply(200, kJson, workstation_updates_body(want));
}

AdminResponse set_formatting_card(const AdministrationState& state, const AdminRequest& request,
                                  bool api) {
    // Tested before the fields are read, because the change further down goes through this
    // pointer.
    if (!state.cards) {
        return problem_response(api, 404, "this server has no cards to arrange");
    }
    const auto on = form_field(request, "on");
    // Stays automatic unless the field holds text; text that does not parse is refused, not taken
    // as automatic.
    auto choice = domain::FormattingChoice::automatic();
    if (on && !on->empty()) {
        auto parsed = domain::FormattingChoice::parse(*on);
        if (!parsed) {
            return problem_response(api, 404, "that is not a card on this server");
        }
        choice = std::move(*parsed);
    }
    const bool confirm = form_field(request, "confirm") == "yes";
    // The refusal gets its field from the parsed choice, not from the posted text: an empty "on"
    // is sent back as the text of the automatic choice.
    if (auto changed = state.cards->change(app::CardChange::formatting(choice, confirm));
        !changed) {
        // Confirming on the page asks for the same choice again.
        return card_change_refusal(changed.error(), api, "/admin/settings/formatting",
                                   {{"on", domain::to_string(choice)}});
    }
    if (!api) {
        return see_other("/admin");
    }
    return admin_reply(200, kJson, formatting_body(choice));
}

AdminResponse change_admin_password(const AdministrationState& state, const AdminRequest& request,
                                    bool api) {
    if (!is_form_post(request)) {
        return problem_response(api, 400, "that was not a form post");
    }
    const auto current = form_field(request, "current");
    const auto next = form_field(request, "new");
    const auto confirm = form_field(request, "confirm");
    // Only absent fields stop here; a field that is present but empty goes on to the port. The
    // dereferences below rely on this test.
    if (!current || !next || !confirm) {
        return problem_response(api, 400, "the form was incomplete");
    }
    // Both values come from the same request, so a plain comparison tells nothing about the stored
    // password.
    if (*next != *confirm) {
        return problem_response(api, 400, "the two new passwords are not the same");
    }
    if (auto changed = state.password->change(*current, *next); !changed) {
        using Kind = domain::AdminPasswordError::Kind;
        // A wrong current password gives 400 and not 401, the status that asks for Basic sign-in.
        // Kinds not named here fall through to 500.
        const auto kind = changed.error().kind;
        // A full hashing queue is answered as a sign-in's is: try again in a moment.
        const std::uint16_t status = kind == Kind::WrongPassword || kind == Kind::Unusable ? 400
                                     : kind == Kind::Busy                                  ? 503
                                                                                           : 500;
        return problem_response(api, status, to_string(changed.error()));
    }
    // Reached only once the port has accepted the new password.
    domain::log::info(kTarget, "the administrator password was changed from the admin page");
    if (!api) {
        return see_other("/admin");
    }
    return admin_reply(200, kJson, std::string(kPasswordChangedBody));
}

}  // namespace velmarin::infra::admin

/*
 * Sets the first administrator password of a deployment from a posted form. The request passes
 * through the form, field, setup code and matching-password checks in that order, and the password
 * store is asked only after all of them hold. Success removes the setup code, logs the peer and
 * answers JSON or a redirect; each failure becomes a status with its own text.
 */
#include "infra/admin/claim.hpp"

#include "domain/log.hpp"
#include "infra/admin/pages.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/views.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kTarget = "velmarin_infra::admin";

// Falls back to the default file name in the data directory, so the first-run page can name a path
// even when no code was made.
std::string code_file_text(const AdministrationState& state) {
    return state.setup_code
               ? state.setup_code->path().string()
               : (std::filesystem::path(state.data_dir) / SetupCode::kFileName).string();
}

}  // namespace

AdminResponse claim_admin(const AdministrationState& state, const AdminRequest& request, bool api,
                          const std::optional<PeerAddress>& peer) {
    const bool json = wants_json(request);
    auto refuse = [&](std::uint16_t status, const std::string& text) {
        if (json) {
            return json_error_response(status, text);
        }
        return admin_reply(
            status, kTextHtml,
            render_first_run_page(state.administer->deployment_id(), code_file_text(state), &text));
    };

    if (!is_form_post(request)) {
        return refuse(400, "that was not a form post");
    }
    auto password = form_field(request, "password");
    auto confirm = form_field(request, "confirm");
    auto code = form_field(request, "code");
    if (!password || !confirm || !code) {
        return refuse(400, "the form was incomplete");
    }
    // Without a code made at start there is nothing a claim could match.
    if (!state.setup_code || !state.setup_code->matches(*code)) {
        return refuse(403, "that is not this server's setup code");
    }
    // Compared after the code, so a caller without it gets 403 whether or not the passwords agree.
    if (*password != *confirm) {
        return refuse(400, "the two passwords are not the same");
    }

    auto claimed = state.password->set(*password);
    if (claimed) {
        // setup_code was found present above, so it can be dereferenced here.
        SetupCode::remove(state.setup_code->path().parent_path());
        domain::log::info(kTarget,
                          "this deployment now has an administrator password. Workstations can "
                          "enrol.",
                          {{"from", peer_text(peer)}});
        if (api) {
            return admin_reply(200, kJson, std::string(kClaimedBody));
        }
        return see_other("/admin");
    }
    const auto& error = claimed.error();
    // Only an unusable password goes back through refuse, which can show the form again; the other
    // kinds follow the api flag instead of the accept header.
    switch (error.kind) {
        case domain::AdminPasswordError::Kind::AlreadyClaimed:
            return problem_response(api, 409, to_string(error));
        case domain::AdminPasswordError::Kind::Unusable:
            return refuse(400, to_string(error));
        case domain::AdminPasswordError::Kind::Busy:
            return problem_response(api, 503, to_string(error));
        default:
            return problem_response(api, 500, to_string(error));
    }
}

}  // namespace velmarin::infra::admin

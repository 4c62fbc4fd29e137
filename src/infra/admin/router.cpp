/*
 * Decides which handler answers an admin request and who may reach it. A request passes a fixed
 * series of gates: open probes, the /admin prefix, the same-site check for changes, the presence
 * of an administration, its setup stage and the password. Only then are the page and the action
 * routes tried, and a request that none of them takes gets a 405 or 404. The order matters,
 * because the later steps assume that the earlier gates have already turned away what they must
 * not see.
 */
#include "infra/admin/router.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"
#include "infra/admin/actions.hpp"
#include "infra/admin/admin_page.hpp"
#include "infra/admin/claim.hpp"
#include "infra/admin/pages.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/settings.hpp"
#include "infra/admin/views.hpp"
#include "infra/text.hpp"

namespace velmarin::infra::admin {

namespace {

// Worked out afresh for each request by stage_of. Only Ready leads on to the sign-in; the other
// two stages answer the request themselves.
enum class AdministrationStage { FirstRun, PasswordAtMachine, Ready };

bool is_read(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

bool is_page(std::string_view path) {
    return path == "/admin" || path == "/admin/";
}

// "host:port" with the host lower-cased and the port written out, or none when the authority
// does not parse. `default_port` stands in for a port left out.
std::optional<std::string> normal_authority(std::string_view authority, unsigned default_port) {
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the
    // closing bracket: "[::1]:8443" splits into "[::1]" and "8443".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    // An empty port, as in "host:", keeps the default.
    unsigned number = default_port;
    if (!port.empty()) {
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The whole port must be digits, so "80x" is refused. Writing the number back out also
        // drops leading zeros: "Host:0443" and "host:443" both become "host:443".
        if (error != std::errc() || end != port.data() + port.size() || number > 65535) {
            return std::nullopt;
        }
    }
    return domain::ascii_lower(host) + ":" + std::to_string(number);
}

struct Origin {
    std::string authority;  // normal form
    unsigned default_port;
};

// The scheme's default port and the normal authority of an origin or a URL.
std::optional<Origin> origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    auto scheme = domain::ascii_lower(url.substr(0, scheme_end));
    // Zero marks a scheme other than http and https, for which no origin is given.
    unsigned default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    if (default_port == 0) {
        return std::nullopt;
    }
    auto rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    auto authority = normal_authority(rest, default_port);
    if (!authority) {
        return std::nullopt;
    }
    return Origin{.authority = std::move(*authority), .default_port = default_port};
}

// The router calls this for three paths only, so what is neither /healthz nor /metrics is the
// readiness probe. Without a readiness source the answer is 503; without a metrics source it is
// 200 with an empty body.
AdminResponse probe_reply(std::string_view path, const AdminSurface& surface) {
    if (path == "/healthz") {
        return text_response(200, "ok\n");
    }
    if (path == "/metrics") {
        return admin_reply(200, "text/plain; version=0.0.4",
                           surface.metrics ? surface.metrics->render_metrics() : std::string());
    }
    auto readiness = surface.readiness ? surface.readiness->readiness()
                                       : app::Readiness{.ready = false, .text = "not ready"};
    return text_response(readiness.ready ? 200 : 503, readiness.text + "\n");
}

AdministrationStage stage_of(const AdministrationState& state) {
    // A password store that cannot be read says one is set, and then lets nobody in.
    if (state.password->is_set()) {
        return AdministrationStage::Ready;
    }
    // Once the server has been used, a missing password can no longer be claimed over the network
    // and has to be set on the machine itself.
    return state.administer->has_been_used() ? AdministrationStage::PasswordAtMachine
                                             : AdministrationStage::FirstRun;
}

// The password of a Basic authorisation header; none when the request carries none.
std::optional<std::string> offered_password(const AdminRequest& request) {
    auto header = header_value(request, "authorization");
    // Both spellings are six characters long with the space, which is the length cut off below.
    if (!header || !(header->starts_with("Basic ") || header->starts_with("basic "))) {
        return std::nullopt;
    }
    auto bytes =
        base64_decode_lenient(domain::trim_white_space(std::string_view(*header).substr(6)));
    auto credentials = domain::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The user name is ignored, and only the first colon separates, so "admin:a:b" offers the
    // password "a:b". An empty password still counts as offered and goes on to the check.
    auto colon = credentials.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return credentials.substr(colon + 1);
}

// The refusal of a request that is not signed in, or none when it is. A sender that has tried
// too often is turned away before any hashing; a check that could not be made is told apart from
// a wrong password, and only a wrong password counts against its sender.
std::optional<AdminResponse> sign_in_refusal(const AdminRequest& request,
                                             const std::optional<PeerAddress>& peer,
                                             const AdministrationState& state) {
    auto password = offered_password(request);
    // A request without credentials is answered before the throttle, so a browser's first,
    // unauthenticated visit does not count as an attempt.
    if (!password) {
        return password_required_response();
    }
    const auto key = sign_in_key(peer);
    auto attempt = state.sign_ins->admit(key, SignInThrottle::Clock::now());
    if (!attempt) {
        return text_response(429, "too many wrong passwords; try again in a minute\n");
    }
    auto checked = state.password->check_for(*password, key);
    const bool wrong =
        !checked && checked.error().kind == domain::AdminPasswordError::Kind::WrongPassword;
    // Settling comes before the result is acted on, so an admitted attempt is closed whether the
    // password was right, wrong or could not be checked.
    state.sign_ins->settle(*attempt, wrong);
    if (checked) {
        return std::nullopt;
    }
    if (wrong) {
        return password_required_response();
    }
    // The check itself failed, so the reply is 503 rather than 401; a 401 would make the browser
    // ask again for a password that may be right.
    return text_response(503, to_string(checked.error()) + "\n");
}

// The administrator's page; a failed overview is shown as a problem page, not as an error status.
AdminResponse admin_page(const AdministrationState& state) {
    auto overview = state.administer->overview();
    if (!overview) {
        return admin_reply(200, kTextHtml, render_problem_page(to_string(overview.error())));
    }
    // Stays empty without a relay store. The rows are built against the devices of the overview,
    // so the overview has to be read first.
    std::vector<PairRow> pairs;
    if (state.relay_store) {
        // A failed read shows no pairs rather than failing the page.
        if (auto listed = state.relay_store->pairs()) {
            pairs = pair_rows(*listed, overview->devices);
        }
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return admin_reply(200, kTextHtml, render_admin_page(*overview, pairs, now));
}

using SettingHandler = AdminResponse (*)(const AdministrationState&, const AdminRequest&, bool);

// Ties the browser path and the API path of one setting to a single handler, whose last argument
// is true when the API path matched. A new setting needs only a row in the table below.
struct SettingRoute {
    std::string_view form;
    std::string_view api;
    SettingHandler handler;
};

constexpr SettingRoute kSettingRoutes[] = {
    {"/admin/settings/formatting", "/admin/api/settings/formatting", set_formatting_card},
    {"/admin/settings/update-check", "/admin/api/settings/update-check", set_update_check},
    {"/admin/settings/workstation-updates", "/admin/api/settings/workstation-updates",
     set_update_announcement},
};

// The routes past the sign-in, in their order; none when no route takes the request.
std::optional<AdminResponse> authorised_route(const AdminRequest& request, std::string_view path,
                                              const AdministrationState& state) {
    // Reads and changes are kept apart here, so a GET or HEAD never reaches a handler that changes
    // something. A GET on a change path ends in none, and unmatched then explains that a POST is
    // needed.
    if (is_read(request.method)) {
        if (path == "/admin/api/overview") {
            return overview_json(state);
        }
        if (auto platform = parse_client_path(path)) {
            return client_download(state, *platform);
        }
        return std::nullopt;
    }
    if (request.method != "POST") {
        return std::nullopt;
    }
    for (const auto& route : kSettingRoutes) {
        if (path == route.form || path == route.api) {
            return route.handler(state, request, path == route.api);
        }
    }
    // The parsers accept different prefixes, so a path fits at most one of these routes and their
    // order does not affect the result.
    if (auto card = parse_card_action_path(path)) {
        return card_action(state, request, *card);
    }
    if (path == "/admin/password" || path == "/admin/api/password") {
        return change_admin_password(state, request, path == "/admin/api/password");
    }
    if (auto model = parse_model_action_path(path)) {
        return model_action(state, request, *model);
    }
    if (auto device = parse_device_revoke_path(path)) {
        return revoke_workstation(state, *device);
    }
    if (auto pair = parse_pair_break_path(path)) {
        return break_pair(state, *pair);
    }
    return std::nullopt;
}

// Runs after authorised_route has declined. That function takes these four kinds of path on a
// POST, so if one still parses here the method was wrong, and 405 is more useful than 404.
AdminResponse unmatched(const AdminRequest& request, std::string_view path) {
    if (parse_card_action_path(path)) {
        return text_response(405, "changing a card is a POST\n");
    }
    if (parse_model_action_path(path)) {
        return text_response(405, "changing a model is a POST\n");
    }
    if (parse_pair_break_path(path)) {
        return text_response(405, "breaking a pair is a POST\n");
    }
    if (parse_device_revoke_path(path)) {
        return text_response(405, "revoking a workstation is a POST\n");
    }
    if (wants_json(request)) {
        return json_error_response(404, "no such admin endpoint");
    }
    return text_response(404,
                         "velmarin admin. try /admin, /admin/api/overview, "
                         "/admin/clients/<platform>, or POST /admin/api/devices/<id>/revoke\n");
}

}  // namespace

// "none" is what a browser sends for a request the user started directly, such as a typed address.
// "same-site" counts as cross-site, so a sibling subdomain is refused. An absent header gives
// false, which proves nothing; the router falls back to comes_from_this_host in that case.
bool is_cross_site(const std::optional<std::string>& sec_fetch_site) {
    return sec_fetch_site && *sec_fetch_site != "none" && *sec_fetch_site != "same-origin";
}

bool comes_from_this_host(const AdminRequest& request) {
    auto origin_header = header_value(request, "origin");
    // Referer is used only when there is no Origin at all. An Origin that does not parse, such as
    // "null", is refused without trying Referer.
    auto source = origin_header ? origin_header : header_value(request, "referer");
    auto host = header_value(request, "host");
    if (!source || !host) {
        return false;
    }
    auto origin = origin_of(*source);
    if (!origin) {
        return false;
    }
    auto host_authority = normal_authority(*host, origin->default_port);
    return host_authority && *host_authority == origin->authority;
}

// Stages other than Ready are answered before the password is asked for, since no password exists
// yet to check.
AdminResponse route_admin_request(const std::optional<PeerAddress>& peer,
                                  const AdminRequest& request, const AdminSurface& surface) {
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const bool read = is_read(request.method);

    // Probes are answered ahead of the setup stage and the sign-in, so monitoring needs no
    // password and works on a fresh server.
    if (read && (path == "/healthz" || path == "/metrics" || path == "/readyz")) {
        return probe_reply(path, surface);
    }
    if (!path.starts_with("/admin")) {
        return text_response(404, "velmarin admin. try /healthz, /readyz, /metrics or /admin\n");
    }

    const bool json = wants_json(request);
    // Applies to every method but GET and HEAD and comes before the stage switch, so the first-run
    // setup posts are covered too.
    if (!read) {
        // A browser names where a change comes from; a client that does not must show an Origin
        // or Referer of this very host, so a page elsewhere cannot post here.
        auto site = header_value(request, "sec-fetch-site");
        if (site ? is_cross_site(site) : !comes_from_this_host(request)) {
            return problem_response(json, 403,
                                    "this admin page only accepts changes made from itself");
        }
    }

    // With nothing to administer, a browser gets an ordinary page with status 200, while an API
    // client gets a 404 it can act on.
    if (!surface.administration) {
        if (json) {
            return json_error_response(404, "this deployment has nothing to administer");
        }
        return admin_reply(200, kTextHtml, render_nothing_to_administer());
    }
    const auto& state = *surface.administration;

    switch (stage_of(state)) {
        case AdministrationStage::FirstRun:
            if (read && is_page(path)) {
                if (json) {
                    return setup_required_response();
                }
                // Without a setup code object the path is put together from the data directory and
                // the fixed file name, so the form can still say where to look.
                auto code_file =
                    state.setup_code
                        ? state.setup_code->path().string()
                        : (std::filesystem::path(state.data_dir) / SetupCode::kFileName).string();
                return admin_reply(
                    200, kTextHtml,
                    render_first_run_page(state.administer->deployment_id(), code_file));
            }
            if (request.method == "POST" && path == "/admin/api/setup") {
                return claim_admin(state, request, true, peer);
            }
            if (request.method == "POST" && path == "/admin/setup") {
                return claim_admin(state, request, false, peer);
            }
            // Anything else under /admin leads back to the form. This cannot loop, because the
            // redirect is followed with a GET of /admin, which is answered above.
            return json ? setup_required_response() : see_other("/admin");
        case AdministrationStage::PasswordAtMachine:
            if (json) {
                return json_error_response(
                    409,
                    "this server has workstations enrolled and no administrator password. Set "
                    "one on the server itself with --set-admin-password");
            }
            return admin_reply(409, kTextHtml, render_password_at_machine_page(state.data_dir));
        case AdministrationStage::Ready:
            break;
    }

    // Everything after this point runs only for a signed-in request; a new route that needs the
    // password belongs below it.
    if (auto refusal = sign_in_refusal(request, peer, state)) {
        return *std::move(refusal);
    }
    if (read && is_page(path)) {
        return admin_page(state);
    }
    if (auto reply = authorised_route(request, path, state)) {
        return *std::move(reply);
    }
    return unmatched(request, path);
}

}  // namespace velmarin::infra::admin

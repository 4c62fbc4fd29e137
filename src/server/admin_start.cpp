/*
 * Carries the admin surface from the command line to a serving task, and gives the operator the
 * messages that go with it. bind_admin_surface settles the address and takes the port, and
 * serve_admin later consumes the resulting BoundAdmin in a task. A bad address or a failed bind
 * leaves as an exception with context added, while a failure once serving is only logged. Which
 * notices appear depends on whether a password is set, whether the deployment has been used and
 * whether there is an admin address. The readiness text and the single health probe stand apart
 * from that sequence.
 */
#include "server/admin_start.hpp"

#include <sys/socket.h>

#include <chrono>

#include "domain/log.hpp"
#include "infra/admin/probe.hpp"
#include "server/error_chain.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";
constexpr std::string_view kDefaultAdmin = "0.0.0.0:9080";
// A health probe that waits for ever would hang the container check that runs it.
constexpr std::chrono::seconds kHealthcheckLimit{10};

infra::admin::PeerAddress peer_address(const SocketAddress& address) {
    infra::admin::PeerAddress peer;
    peer.length = address.to_sockaddr(peer.storage);
    return peer;
}

// Only 127.0.0.0/8 and ::1 stay on this machine for this warning; an IPv4-mapped loopback is
// warned about like any other address.
bool stays_on_this_machine(const SocketAddress& address) {
    return address.is_v6() ? address.ip_text() == "::1" : address.is_loopback();
}

}  // namespace

app::Readiness readiness_text(const app::EngineRegistry& engines, app::OfferedModels& offered) {
    // Asked first, so the models are not listed at all when there is no engine to run them.
    if (engines.size() == 0) {
        return {.ready = false, .text = "no speech runtime was loaded"};
    }
    auto models = offered.list();
    // A failed listing is reported in its own words; an error of another kind falls through to the
    // next test and reads as no models installed.
    if (!models && models.error().kind == domain::TranscribeError::Kind::ListingFailed) {
        return {.ready = false, .text = to_string(models.error())};
    }
    if (!models || models->empty()) {
        return {.ready = false, .text = "no models are installed"};
    }
    return {.ready = true,
            .text = "ready, " + std::to_string(models->size()) + " model(s) installed"};
}

std::optional<SocketAddress> admin_address(const Args& args) {
    // An option left out and an option given as empty text are different: the first gets the
    // default unless this is a sidecar, the second turns the surface off in both modes.
    if (!args.admin) {
        if (args.sidecar) {
            return std::nullopt;
        }
        return SocketAddress::parse(kDefaultAdmin);
    }
    if (args.admin->empty()) {
        return std::nullopt;
    }
    auto address = SocketAddress::parse_or_reason(*args.admin);
    if (!address) {
        // Thrown and caught on the spot because rethrow_with_context works on the exception being
        // handled. It has to leave by throwing, since the line after this block reads the address.
        try {
            throw StartupError(address.error());
        } catch (const std::exception&) {
            rethrow_with_context("--admin " + *args.admin + " is not an address");
        }
    }
    return *address;
}

std::string admin_page_url(const SocketAddress& bound) {
    auto ip = bound.ip_text();
    // These two mean every interface and are no address for a browser on another machine to open,
    // so the reader fills in the host while the port stays real.
    if (ip == "0.0.0.0" || ip == "::") {
        return "http://<this server>:" + std::to_string(bound.port()) + "/admin";
    }
    return "http://" + bound.to_string() + "/admin";
}

std::optional<BoundAdmin> bind_admin_surface(const Args& args) {
    auto address = admin_address(args);
    if (!address) {
        return std::nullopt;
    }
    if (!stays_on_this_machine(*address)) {
        log::warn("velmarin_infra::admin",
                  "the admin surface is answering on the network in plain HTTP. Its password, and "
                  "the enrolment code it shows, cross unencrypted. Bind it to loopback or put it "
                  "behind something that terminates TLS.",
                  {{"addr", address->to_string()}});
    }
    auto listener = infra::admin::AdminListener::bind(peer_address(*address));
    if (!listener) {
        try {
            throw StartupError(listener.error());
        } catch (const std::exception&) {
            rethrow_with_context("bind the admin port " + address->to_string());
        }
    }
    // Taken from the listener rather than from the option; this is the address that is logged and
    // kept in the result.
    auto local = SocketAddress::from_sockaddr(listener->local().storage);
    log::info(kTarget, "admin surface", {{"addr", local.to_string()}});
    return BoundAdmin{.listener = std::move(*listener), .local = local};
}

void serve_admin(BoundAdmin bound, std::shared_ptr<const infra::admin::AdminSurface> surface,
                 app::TaskGroup& tasks) {
    // The lambda's captures are const when it runs, so a listener captured by value could not be
    // moved out of it; behind a shared pointer it can.
    auto listener = std::make_shared<infra::admin::AdminListener>(std::move(bound.listener));
    tasks.spawn("admin surface", [listener, surface](std::stop_token stop) {
        // This moves the listener out, so the task body can serve only once.
        auto served = infra::admin::serve_admin_surface(std::move(*listener), surface, stop);
        if (!served) {
            log::error(kTarget, "the admin surface stopped", {{"error", served.error()}});
        }
    });
}

std::shared_ptr<const infra::admin::SetupCode> first_run_setup_code(
    const std::filesystem::path& data_dir, bool password_set, bool used, bool admin_runs) {
    // Tested before the other conditions, so a code file left from before the password was set is
    // removed even when no admin surface runs.
    if (password_set) {
        infra::admin::SetupCode::remove(data_dir);
        return nullptr;
    }
    if (used || !admin_runs) {
        return nullptr;
    }
    auto code = infra::admin::SetupCode::make_or_reuse(data_dir);
    if (!code) {
        try {
            throw StartupError(code.error());
        } catch (const std::exception&) {
            rethrow_with_context("the administrator setup code could not be made");
        }
    }
    return std::make_shared<const infra::admin::SetupCode>(std::move(*code));
}

void admin_password_warnings(const std::filesystem::path& data_dir,
                             const std::optional<SocketAddress>& admin, bool used,
                             const infra::admin::SetupCode* setup_code) {
    // Use is tested before the address: a deployment with workstations gets this message whether
    // or not it has an admin surface.
    if (used) {
        log::error(kTarget,
                   "this server has workstations enrolled and no administrator password. It will "
                   "not let anyone set one from a browser, and no new workstation can enrol. "
                   "Dictation is unaffected. Run --set-admin-password on this machine.",
                   {{"data_dir", data_dir.string()}});
    } else if (!admin) {
        log::error(kTarget,
                   "this server has no administrator password and no admin surface to set one "
                   "on, so no workstation will ever be able to enrol. Start it with --admin, or "
                   "run --set-admin-password on this machine.",
                   {{"data_dir", data_dir.string()}});
    } else {
        // The path of the code, never the code: the log may travel further than the server.
        std::vector<log::Field> fields{{"setup", admin_page_url(*admin)}};
        // The code may be null; the notice then carries the page's address alone.
        if (setup_code) {
            fields.push_back({"code_file", setup_code->path().string()});
        }
        log::warn(kTarget,
                  "nobody administers this server yet. Open that page on the practice's network "
                  "and choose the administrator password. Until you do, no workstation can enrol.",
                  std::move(fields));
    }
}

void announce_deployment(const app::DeploymentIdentity& deployment, app::AdminPassword& password,
                         const std::filesystem::path& data_dir,
                         const std::optional<SocketAddress>& admin, bool used,
                         const infra::admin::SetupCode* setup_code) {
    log::info(kTarget, "this deployment", {{"deployment", deployment.deployment_id()}});
    if (password.is_set()) {
        // With a password but no admin address there is no page to point to, and nothing is logged
        // in this branch.
        if (admin) {
            log::info(kTarget,
                      "the administrator's page. The enrolment code for a new workstation is on "
                      "it.",
                      {{"admin", admin_page_url(*admin)}});
        }
    } else {
        admin_password_warnings(data_dir, admin, used, setup_code);
    }
    // Stands outside the password branches, so the warning is given with or without a password.
    if (deployment.renewal_due(std::chrono::system_clock::now())) {
        log::warn(kTarget,
                  "this deployment's certificate authority is running out. Every workstation "
                  "pinned to it will stop trusting this server when it does, and rejoining means "
                  "enrolling each of them again. Ask before it happens, not after.");
    }
}

// Returns quietly only for status 200. A 503, for instance, throws with "answered 503", and a
// probe that got no status throws with the reason.
void healthcheck(const SocketAddress& address) {
    auto status =
        infra::admin::probe_http_status(peer_address(address), "/healthz", kHealthcheckLimit);
    if (!status) {
        throw StartupError(address.to_string() + " did not answer: " + status.error());
    }
    if (*status != 200) {
        throw StartupError(address.to_string() + " answered " + std::to_string(*status));
    }
}

}  // namespace velmarin::server

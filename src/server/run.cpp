#include "server/run.hpp"

#include <grpcpp/security/server_credentials.h>

#include "domain/log.hpp"
#include "server/error_chain.hpp"
#include "server/listener.hpp"
#include "server/logging.hpp"
#include "server/parent_watch.hpp"
#include "server/readiness.hpp"
#include "server/serve.hpp"
#include "server/stop.hpp"
#include "server/stop_requests.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

std::string sidecar_token(const ProcessSecrets& secrets) {
    if (secrets.sidecar_token && !secrets.sidecar_token->empty()) {
        return *secrets.sidecar_token;
    }
    log::error(kTarget,
               "VELMARIN_SIDECAR_TOKEN was not set; this server will refuse every request");
    return {};
}

// Everything that could still end start-up is checked before the readiness line, so whoever
// reads that line can rely on a server that stays up.
void check_admin_address(const Args& args) {
    if (args.admin && !args.admin->empty() && !SocketAddress::parse(*args.admin)) {
        throw StartupError("--admin " + *args.admin + " is not an address");
    }
}

void check_sidecar_bind(const Args& args) {
    if (!args.bind.is_loopback()) {
        throw StartupError("a sidecar answers only on this machine, in plain HTTP/2: --bind " +
                           args.bind.to_string() + " is not a loopback address");
    }
}

}  // namespace

void run(Args args, ProcessSecrets secrets, std::stop_token service_stop) {
    // Taken before anything else, so the watch holds the parent before its pid could be reused.
    ParentWatch parent(args.parent_pid);

    open_log_file(args.data_dir);

    if (!args.sidecar) {
        throw StartupError(
            "this build serves only as a sidecar: the practice server's store is not part of it "
            "yet; start with --sidecar");
    }
    check_sidecar_bind(args);
    check_admin_address(args);
    auto token = sidecar_token(secrets);

    StopRequests stop_requests;
    std::stop_source stop;
    std::vector<grpc::Service*> services;

    auto listener = start_listener(args.bind, grpc::InsecureServerCredentials(), services);
    StopSignals signals;
    print_readiness_line(listener.local.port());
    log::info(kTarget, "serving", {{"addr", listener.local.to_string()}, {"mode", "Sidecar"}});

    serve_until_stopped(listener, signals, parent, stop_requests, std::move(service_stop), stop,
                        StopHooks{});
}

}  // namespace velmarin::server

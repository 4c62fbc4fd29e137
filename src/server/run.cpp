#include "server/run.hpp"

#include <grpcpp/security/server_credentials.h>

#include "app/sidecar_defaults.hpp"
#include "app/sync/task_group.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/transcribe.hpp"
#include "domain/log.hpp"
#include "domain/sensitive.hpp"
#include "infra/metrics.hpp"
#include "infra/scheduler.hpp"
#include "server/cards_at_start.hpp"
#include "server/error_chain.hpp"
#include "server/listener.hpp"
#include "server/logging.hpp"
#include "server/main_services.hpp"
#include "server/parent_watch.hpp"
#include "server/readiness.hpp"
#include "server/serve.hpp"
#include "server/session_shutdown.hpp"
#include "server/speech_engine.hpp"
#include "server/stop.hpp"
#include "server/stop_requests.hpp"
#include "server/wiring.hpp"
#include "services/transcription_service.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

domain::Sensitive sidecar_token(ProcessSecrets& secrets) {
    if (secrets.sidecar_token && !secrets.sidecar_token->empty()) {
        return domain::Sensitive(std::move(*secrets.sidecar_token));
    }
    log::error(kTarget,
               "VELMARIN_SIDECAR_TOKEN was not set; this server will refuse every request");
    return domain::Sensitive();
}

// Everything that could still end start-up is checked before the readiness line, so whoever
// reads that line can rely on a server that stays up.
void check_admin_address(const Args& args) {
    if (args.admin && !args.admin->empty() && !SocketAddress::parse(*args.admin)) {
        throw StartupError("--admin " + *args.admin + " is not an address");
    }
}

// A sidecar speaks plain HTTP/2 with one bearer token: nothing beyond this machine may reach it.
void check_sidecar_bind(const Args& args) {
    if (!args.bind.is_loopback()) {
        throw StartupError("a sidecar answers only on this machine, in plain HTTP/2: --bind " +
                           args.bind.to_string() + " is not a loopback address");
    }
}

// The one-shot commands, in the order they take precedence; each is refused until this server
// carries it, rather than starting a server nobody asked for.
void refuse_one_shot_commands(const Args& args) {
    const std::pair<bool, const char*> commands[] = {
        {args.peer_identity, "--peer-identity"},
        {args.show_deployment, "--show-deployment"},
        {args.set_admin_password, "--set-admin-password"},
        {args.export_bundle.has_value(), "--export-bundle"},
    };
    for (auto [given, name] : commands) {
        if (given) {
            throw StartupError(std::string(name) + " is not available in this build");
        }
    }
}

}  // namespace

void run(Args args, ProcessSecrets secrets, std::stop_token service_stop) {
    // Taken first, so the watch holds the parent before its pid could be handed to another.
    ParentWatch parent(args.parent_pid);

    // The health probe touches nothing under the data directory, not even the log.
    if (args.healthcheck) {
        throw StartupError("--healthcheck is not available in this build");
    }
    open_log_file(args.data_dir);
    refuse_one_shot_commands(args);

    if (!args.sidecar) {
        throw StartupError(
            "this build serves only as a sidecar: the practice server's store is not part of it "
            "yet; start with --sidecar");
    }
    check_sidecar_bind(args);
    check_admin_address(args);

    auto wiring = wire_sidecar(args, sidecar_token(secrets));

    auto engines = load_speech_engine(args);
    auto metrics = std::make_shared<infra::Metrics>();
    infra::SchedulerConfig scheduling;
    scheduling.lane_groups.clear();  // the card arrangement gives the scheduler its lanes
    auto scheduler = infra::Scheduler::make(std::move(scheduling), metrics);
    auto formatter = std::make_shared<app::NoInstructRuntime>();

    auto stop_requests = std::make_shared<StopRequests>();
    std::stop_source stop;
    app::TaskGroup tasks(stop);

    auto cards = app::ArrangeCards::create(
        engines, scheduler, formatter, wiring.card_settings,
        app::CardFacts{
            .lanes = args.lanes,
            .largest_speech_model_bytes = wiring.largest_speech_model_bytes,
            .formatting_available = false,
            .processor_only = args.cpu,
            .cards_present = !engines->cards().empty(),
        });
    arrange_cards_at_start(cards, tasks, *engines, *metrics, scheduler);
    report_models(*wiring.offered_models);
    auto transcribe = std::make_shared<const app::TranscribeUseCase>(
        wiring.offered_models, scheduler, metrics, engines, wiring.longest_audio);

    MainServices services(
        MainHandlers{
            .catalog = std::make_shared<services::Catalog>(),
            .transcription =
                std::make_shared<services::TranscriptionService>(transcribe, wiring.longest_audio),
            .formatting = std::make_shared<services::Formatting>(),
            .formatting_compat = std::make_shared<services::FormattingCompat>(),
            .peering = std::make_shared<services::Peering>(),
            .session = std::make_shared<SessionHandler>(args.sidecar, wiring.tokens, stop_requests),
        },
        wiring.tokens);
    auto listener = start_listener(args.bind, grpc::InsecureServerCredentials(), services.all());

    StopSignals signals;
    print_readiness_line(listener.local.port());
    log::info(kTarget, "serving", {{"addr", listener.local.to_string()}, {"mode", "Sidecar"}});

    serve_until_stopped(listener, signals, parent, *stop_requests, std::move(service_stop), stop,
                        StopHooks{.drain_scheduler = [scheduler] { scheduler->drain(); }});
    tasks.join();
}

}  // namespace velmarin::server

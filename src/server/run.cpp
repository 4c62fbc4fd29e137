#include "server/run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/host/memory_limit.hpp"
#include "app/sidecar_defaults.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/transcribe.hpp"
#include "domain/log.hpp"
#include "domain/version.hpp"
#include "infra/metrics.hpp"
#include "infra/peer/discovery/browser.hpp"
#include "infra/peer/host.hpp"
#include "infra/peer/proof.hpp"
#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "infra/scheduler.hpp"
#include "infra/store/relay_blobs.hpp"
#include "infra/update_policy.hpp"
#include "server/admin_start.hpp"
#include "server/cards_at_start.hpp"
#include "server/client_installers.hpp"
#include "server/deployment_commands.hpp"
#include "server/error_chain.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server/front_door/listener.hpp"
#include "server/front_door/memory_return.hpp"
#include "server/instruct_runtime.hpp"
#include "server/logging.hpp"
#include "server/main_services.hpp"
#include "server/model_bundle.hpp"
#include "server/peer_identity.hpp"
#include "server/readiness.hpp"
#include "server/relay_sweep.hpp"
#include "server/serve.hpp"
#include "server/speech_engine.hpp"
#include "server/startup.hpp"
#include "server/task_limit.hpp"
#include "server/tls_identity.hpp"
#include "server/wiring.hpp"
#include "services/call_limits.hpp"
#include "services/catalog_service.hpp"
#include "services/formatting_service.hpp"
#include "services/handoff_service.hpp"
#include "services/pairing_service.hpp"
#include "services/peering_service.hpp"
#include "services/relay_service.hpp"
#include "services/session_service.hpp"
#include "services/transcription_service.hpp"

// The start-up runs as the numbered steps of `run`, strictly in order, each waiting for the one
// before; the two modes part at step 8. Each step is one function below, named by its number in
// `run`, and fills its part of `Startup` for the steps after it.

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Step 2: the health probe touches nothing under the data directory, not even the log. Answers
// whether it ran, which ends the process.
bool run_health_probe(const Startup& start) {
    if (!start.args.healthcheck) {
        return false;
    }
    healthcheck(*start.args.healthcheck);
    return true;
}

// Step 4, in either mode: no store is opened and no port. True when it ran.
bool run_peer_identity(const Startup& start) {
    if (!start.args.peer_identity) {
        return false;
    }
    print_peer_identity(std::cout);
    return true;
}

// Step 5: answers whether a command ran; its success ends the process.
bool run_deployment_commands(const Startup& start) {
    if (start.args.show_deployment) {
        show_deployment(start.args, start.secrets);
        return true;
    }
    if (start.args.set_admin_password) {
        set_admin_password(start.args, start.secrets);
        return true;
    }
    return false;
}

// Step 7: true when the bundle export ran, and with it the whole process.
bool run_bundle_export(const Startup& start) {
    if (!start.args.export_bundle) {
        return false;
    }
    export_bundle(start.args, *start.catalogue);
    return true;
}

// A sidecar speaks plain HTTP/2 with one bearer token: nothing beyond this machine may reach it.
void check_sidecar_bind(const Args& args) {
    if (!args.bind.is_loopback()) {
        throw StartupError("a sidecar answers only on this machine, in plain HTTP/2: --bind " +
                           args.bind.to_string() + " is not a loopback address");
    }
}

// Everything that could still end start-up is checked before the readiness line, so whoever
// reads that line can rely on a server that stays up.
void check_admin_address(const Args& args) {
    admin_address(args);
}

// Step 8: the modes part here.
void choose_mode(Startup& start) {
    start.mode = start.args.sidecar ? Mode::Sidecar : Mode::OnPrem;
    if (start.mode == Mode::Sidecar) {
        check_sidecar_bind(start.args);
    }
    check_admin_address(start.args);
}

// Step 9, practice server only, before anything of its own in the data directory is touched: one
// practice server per data directory. A sidecar takes no lock: a workstation may start a new one
// while the old one still drains.
void claim_data_directory(Startup& start) {
    start.data_dir_lock.emplace(DataDirLock::take(start.args.data_dir));
}

// Step 10, practice server only: the store, the deployment identity, the administrator
// password store and the adoption of an earlier admin key. The key taken from the environment is
// forgotten once the store is open.
void open_practice_store(Startup& start) {
    auto store = infra::open_store(start.args.data_dir, start.secrets.database_key);
    start.secrets.database_key.reset();
    if (!store) {
        throw StartupError(to_string(store.error()));
    }
    start.store = std::move(*store);
    // Nothing is served without a deployment identity.
    auto deployment =
        infra::Deployment::load_or_create(*start.store, std::chrono::system_clock::now());
    const auto database = (start.args.data_dir / "server.db").string();
    if (!deployment) {
        throw_with_context("load the deployment identity from " + database,
                           to_string(deployment.error()));
    }
    start.deployment = std::move(*deployment);
    start.admin_password = std::make_shared<infra::AdminPasswordStore>(
        start.store, std::make_shared<app::SystemClock>());
    auto adopted = start.admin_password->adopt_legacy_admin_key();
    if (!adopted) {
        throw_with_context("adopt the earlier admin key in " + database,
                           to_string(adopted.error()));
    }
    if (*adopted) {
        log::info(kTarget,
                  "the admin key this deployment already had is now its administrator password. "
                  "It is unchanged, nothing will print it again, and it can be changed from the "
                  "admin page.");
    }
}

// Step 14: the speech runtime, the metrics, a scheduler without lanes (the card
// arrangement gives it its lanes), the AI-formatting runtime and the stop every task watches.
void load_runtimes(Startup& start) {
    start.tasks = std::make_unique<app::TaskGroup>(start.stop);
    start.engines = load_speech_engine(start.args, *start.tasks);
    start.metrics = std::make_shared<infra::Metrics>();
    infra::SchedulerConfig scheduling;
    scheduling.lane_groups.clear();
    start.scheduler = infra::Scheduler::make(std::move(scheduling), start.metrics);
    auto formatting = instruct_runtime_from_dir(start.args, start.offered_models);
    start.formatter = std::move(formatting.runtime);
    start.formatting_found = formatting.found;
}

// Step 15: the card options are read only now, after the runtimes, so a wrong card id is
// reported beside what the runtime found.
void build_card_arrangement(Startup& start) {
    wire_card_settings(start);
    start.cards_present = !start.engines->cards().empty();
    start.cards = app::ArrangeCards::create(
        start.engines, start.scheduler, start.formatter, start.card_settings,
        app::CardFacts{
            .lanes = start.args.lanes,
            .largest_speech_model_bytes = start.largest_speech_model_bytes,
            .formatting_available = start.formatting_found,
            .processor_only = start.args.cpu,
            .cards_present = start.cards_present,
        });
}

// Step 16: the arrangement in effect, the card report, the transcribe use case and the model
// report.
void start_card_arrangement(Startup& start) {
    arrange_cards_at_start(start);
    start.transcribe = std::make_shared<const app::TranscribeUseCase>(
        start.offered_models, start.scheduler, start.metrics, start.engines, start.longest_audio);
    report_models(*start.offered_models);
}

// Step 17: the update settings, the installers handed to workstations and the release
// check. A practice server keeps the settings in its store and its installers under the data
// directory; a sidecar's application updates itself, so it hands out nothing. Either mode asks
// for a newer server unless told not to.
void wire_client_updates(Startup& start) {
    std::shared_ptr<infra::StoredUpdatePolicy> stored;
    if (start.store) {
        stored =
            std::make_shared<infra::StoredUpdatePolicy>(start.store, start.args.no_update_check);
        start.update_policy = stored;
    } else {
        start.update_policy = std::make_shared<app::NothingToConfigure>();
    }
    if (start.mode == Mode::Sidecar) {
        start.client_releases = std::make_shared<app::NoInstallers>();
    } else {
        auto installers = client_installer_sources(start.args);
        installers->with_update_policy(start.update_policy);
        start.client_releases = std::move(installers);
    }
    if (start.args.no_update_check) {
        start.published_release = std::make_shared<app::NoRelease>();
        return;
    }
    start.upstream = std::make_shared<infra::Upstream>(start.args.update_endpoint,
                                                       std::string(domain::kServerVersion), stored);
    start.published_release = start.upstream;
}

// Step 24, made before the listener because its services serve them: the announcement of the
// peer hub and the watches of the network. Nothing is announced until sharing is switched on.
void make_peer_discovery(Startup& start) {
    start.announcement = std::make_shared<infra::Announcement>();
    start.peer_browser = std::make_shared<infra::DnsSdBrowser>(start.announcement);
}

// A stop part way through keeping or dropping a take may leave a row without its file or a file
// without its row, and a power cut a file shorter than its row says; all are put right before
// anything is served. A failure leaves them to the fetches, which answer such a take as not here.
void check_held_audio(const app::RelayUseCase& relay) {
    auto checked = relay.check_held_audio();
    if (!checked) {
        log::warn(kTarget, "the held audio could not be checked",
                  {{"error", to_string(checked.error())}});
        return;
    }
    for (auto id : checked->forgotten) {
        log::warn(kTarget, "a held take had lost its file and is forgotten",
                  {{"take", std::to_string(id)}});
    }
    // Its sender is no longer told it is held, and sends it again.
    for (auto id : checked->cut_short) {
        log::warn(kTarget, "a held take's file was cut short and the take is forgotten",
                  {{"take", std::to_string(id)}});
    }
    if (!checked->removed.empty()) {
        log::info(kTarget, "files of audio that no take named were removed",
                  {{"files", std::to_string(checked->removed.size())}});
    }
}

// The bounds on reports queued for workstations that are away, of which a test may make one
// recipient's small, so that one sender reaches it in seconds.
app::EnvelopeRoom::Bounds envelope_bounds() {
    auto bounds = app::EnvelopeRoom::kBounds;
#ifdef VELMARIN_TEST_HOOKS
    if (const char* mib = std::getenv("VELMARIN_TEST_ENVELOPE_QUEUE_MIB")) {
        // In the same parts as the bound it stands for: a quarter kept for other senders, a
        // sixteenth of it for senders holding nothing queued there.
        const auto bytes = std::clamp<std::uint64_t>(std::strtoull(mib, nullptr, 10), 1, 256) << 20;
        bounds.per_recipient = {.bytes = bytes, .kept = bytes / 4, .for_newcomers = bytes / 16};
    }
#endif
    return bounds;
}

// Step 21, practice server only: the directory of held audio, the relay's switchboard and the
// hourly sweep of what nobody came back for. A directory that cannot be made ends start-up with
// the system's own words under the directory's path.
void start_relay(Startup& start) {
    if (!start.relay_store) {
        return;
    }
    auto blobs = infra::RelayBlobDirectory::create(start.args.data_dir);
    if (!blobs) {
        throw_with_context("create the directory " + (start.args.data_dir / "relay").string(),
                           blobs.error().text);
    }
    start.relay_blobs = *blobs;
    start.relay = std::make_shared<app::RelayUseCase>(
        start.relay_store, start.relay_blobs, std::make_shared<app::SystemClock>(),
        [] { return std::chrono::steady_clock::now(); }, envelope_bounds());
    check_held_audio(*start.relay);
    start.relay_hub = std::make_shared<services::RelayHub>();
    start.tasks->spawn("the relay sweep",
                       [sweep = RelaySweep(start.relay, start.relay_blobs)](
                           std::stop_token stop) mutable { sweep.run(std::move(stop)); });
}

// Step 22, practice server only: the history keeps 400 days and 50,000 rows at most. A clock
// that reads earlier than 400 days after the epoch gives no cutoff, and nothing is trimmed.
void trim_audit_history(const Startup& start) {
    if (!start.audit) {
        return;
    }
    constexpr auto kRetention = std::chrono::seconds(34'560'000);
    constexpr std::uint32_t kKeptRows = 50'000;
    const auto now = std::chrono::system_clock::now();
    if (now.time_since_epoch() < kRetention) {
        return;
    }
    auto removed = start.audit->prune(now - kRetention, kKeptRows);
    if (!removed) {
        log::warn(kTarget, "the audit table could not be trimmed",
                  {{"error", to_string(removed.error())}});
        return;
    }
    if (*removed > 0) {
        log::info(kTarget, "forgot history older than the retention window",
                  {{"rows", std::to_string(*removed)}});
    }
}

// How long a take's upload or fetch may stand still, and the slowest link it is given time for:
// the service's own figures, which a test may shorten.
services::RelayServicePorts with_stall_limits(services::RelayServicePorts ports) {
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see a stalled call given up without waiting minutes.
    if (const char* idle = std::getenv("VELMARIN_TEST_RELAY_IDLE_SECONDS")) {
        ports.idle = std::chrono::seconds(std::strtoll(idle, nullptr, 10));
    }
    if (const char* link = std::getenv("VELMARIN_TEST_RELAY_SLOWEST_LINK")) {
        ports.slowest_link = std::strtoull(link, nullptr, 10);
    }
#endif
    return ports;
}

// The Relay service, on a practice server only.
std::shared_ptr<services::Relay> relay_handler(const Startup& start) {
    if (!start.relay_hub) {
        return nullptr;
    }
    return std::make_shared<services::RelayService>(with_stall_limits({
        .hub = start.relay_hub,
        .store = start.relay_store,
        .blobs = start.relay_blobs,
        .devices = start.devices,
        .relay = start.relay,
    }));
}

// Step 23: a sidecar answers in the clear on loopback; a practice server answers over TLS unless
// told otherwise. The pair is checked here, so one the TLS layer would refuse ends start-up before
// the readiness line.
void choose_tls_identity(Startup& start) {
    if (start.mode == Mode::Sidecar) {
        return;
    }
    if (start.args.insecure_no_tls) {
        log::error(kTarget,
                   "--insecure-no-tls: this server is answering in the clear. Every dictation and "
                   "every transcript crosses the network unencrypted unless something in front of "
                   "it is terminating TLS.");
        return;
    }
    start.tls = tls_context(tls_identity(start.args, *start.deployment));
}

// The Session service: a practice server introduces its deployment (without an authority to hand
// over while the practice's own certificate is in use) and enrols workstations; a sidecar does
// neither.
std::shared_ptr<services::SessionService> session_service(const Startup& start) {
    std::optional<services::Introduction> introduction;
    if (start.deployment) {
        introduction = services::Introduction{
            .deployment_id = start.deployment->id(),
            .ca_pem = start.args.tls_cert ? std::string() : start.deployment->ca_certificate(),
        };
    }
    return std::make_shared<services::SessionService>(services::SessionParts{
        .introduction = std::move(introduction),
        .tokens = start.tokens,
        .client_releases = start.client_releases,
        .update_policy = start.update_policy,
        .stop_requests = start.stop_requests,
        .enrol = start.enrol,
        .sidecar = start.mode == Mode::Sidecar,
    });
}

// How long a connection may stay idle once its calls have ended: the transport's own figure,
// which a test may shorten.
std::chrono::milliseconds connection_idle() {
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see an idle connection ended without waiting minutes.
    if (const char* limit = std::getenv("VELMARIN_TEST_CONNECTION_IDLE_MS")) {
        return std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
    }
#endif
    return kConnectionIdle;
}

// Step 25, before any listener: every connection through a gate holds three descriptors, and the
// listeners' bounds leave a reserve of the process's descriptors for the store, the models, the
// logs and the calls' own files, however low the limit the server runs under.
void size_connections(Startup& start) {
    const auto open_files = open_file_limit();
    start.connection_shares = connection_shares(open_files);
    start.connection_idle = connection_idle();
    const auto& shares = start.connection_shares;
    std::vector<domain::log::Field> fields{{"open_files", std::to_string(open_files)},
                                           {"reserved", std::to_string(shares.reserved)},
                                           {"in_all", std::to_string(shares.main.in_all)},
                                           {"per_second", std::to_string(shares.main.per_second)},
                                           {"waiting", std::to_string(shares.main.waiting)},
                                           {"peer_in_all", std::to_string(shares.peer.in_all)}};
    if (shares.tight) {
        log::warn(kTarget,
                  "the limit on open files leaves the listeners few connections; raise it (ulimit "
                  "-n, LimitNOFILE) for a busy practice",
                  std::move(fields));
    } else {
        log::info(kTarget, "the listeners hold this many connections", std::move(fields));
    }
}

// How long a forwarded call waits for this workstation's client to answer.
std::chrono::milliseconds peer_answer_time() {
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see a forwarded call run out without waiting two minutes.
    if (const char* time = std::getenv("VELMARIN_TEST_PEER_ANSWER_MS")) {
        return std::chrono::milliseconds(std::strtoll(time, nullptr, 10));
    }
#endif
    return services::PeerHub::kAnswerTime;
}

// Step 26: the one peer hub of this process, in both modes, and the peer listener that sharing
// opens. Nothing listens for peers until sharing is switched on; the stop closes the listener.
void make_peer_hub(Startup& start) {
    auto peers = std::make_shared<infra::PairedPeers>();
    auto crypto = std::make_shared<infra::PeerCrypto>();
    start.peer_hub = std::make_shared<services::PeerHub>(
        std::make_shared<infra::PairingWindow>(), peers, start.announcement, peer_answer_time());
    start.peer_listener = std::make_shared<PeerListener>(
        std::make_shared<services::PairingService>(start.peer_hub, crypto),
        std::make_shared<services::HandoffService>(start.peer_hub, start.stop.get_token()),
        std::make_shared<infra::PeerTokens>(peers), start.stop.get_token(),
        PeerListener::Settings{.connections = start.connection_shares.peer,
                               .connection_idle = start.connection_idle});
    start.sharing = std::make_shared<services::Sharing>(
        services::Sharing::Parts{
            .hub = start.peer_hub,
            .listener = start.peer_listener,
            .crypto = crypto,
            .host = std::make_shared<infra::SystemSharingHost>(),
        },
        start.stop.get_token());
}

// How long a stream without a token may go without a request, or without reading.
std::chrono::milliseconds token_free_idle_limit() {
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see an idle stream ended without waiting a minute.
    if (const char* limit = std::getenv("VELMARIN_TEST_TOKEN_FREE_IDLE_MS")) {
        return std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
    }
#endif
    return services::CallLimits::kIdleLimit;
}

// Step 27, before the bind: the calls' threads fit under the task limit the process runs with (a
// service manager's TasksMax, a container's pids limit, RLIMIT_NPROC, the kernel's own), with room
// kept for the server's own threads, so clients holding calls open cannot leave it unable to start
// a thread; and never more than the server's own most. Half of them go to calls without a token.
void size_call_threads(Startup& start) {
    const auto limit = tightest_task_limit();
    const auto sized = call_thread_limits(limit, std::thread::hardware_concurrency());
    auto sizes = services::CallLimits::for_threads(std::size_t(sized.call_threads));
    sizes.idle_limit = token_free_idle_limit();
    start.listener_limits = ListenerLimits{
        .call_threads = sized.call_threads,
        .calls = std::make_shared<services::CallLimits>(sizes),
        .connections = start.connection_shares.main,
        .connection_idle = start.connection_idle,
    };
    std::vector<domain::log::Field> fields{
        {"threads", std::to_string(sized.call_threads)},
        {"token_free_calls", std::to_string(sizes.token_free_calls)},
        {"token_free_streams", std::to_string(sizes.token_free_streams)},
        {"per_workstation", std::to_string(sizes.per_workstation)}};
    if (limit) {
        fields.insert(fields.end(), {{"task_limit", std::to_string(limit->limit)},
                                     {"tasks_counted", std::to_string(limit->counted)},
                                     {"set_by", limit->set_by}});
    }
    if (sized.tight) {
        log::warn(kTarget,
                  "the task limit leaves this server little room: gRPC calls may hold only a few "
                  "threads, and calls beyond them are refused",
                  std::move(fields));
    } else if (sized.at_most) {
        log::info(kTarget,
                  "gRPC calls may hold this many threads, the most this server gives them; no "
                  "task limit binds lower",
                  std::move(fields));
    } else {
        log::info(kTarget, "gRPC calls may hold this many threads under the task limit",
                  std::move(fields));
    }
}

// The bound on dictation audio held in memory: a share of the memory the process may use (the
// machine's, or its control groups' limit below it), which a test may set small.
std::shared_ptr<services::AudioMemory> audio_memory() {
    std::filesystem::path proc = "/proc/self";
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test give the server control groups of files, with a memory limit of its choosing.
    if (const char* dir = std::getenv("VELMARIN_TEST_CGROUP_PROC"); dir != nullptr && *dir != 0) {
        proc = dir;
    }
#endif
    const services::AudioMemory::Memory memory{
        .machine = services::AudioMemory::physical_memory(),
        .limit = app::memory_limit_of(proc),
    };
    auto bytes = services::AudioMemory::bound_for(memory);
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test fill the bound with a few dictations.
    if (const char* mib = std::getenv("VELMARIN_TEST_AUDIO_MEMORY_MIB")) {
        bytes = std::min<std::uint64_t>(std::strtoull(mib, nullptr, 10), 1 << 20) << 20;
    }
#endif
    log::info(kTarget, "dictation audio held in memory is bounded",
              {{"mib", std::to_string(bytes >> 20)},
               {"machine_mib", std::to_string(memory.machine >> 20)},
               {"cgroup_limit_mib",
                memory.limit ? std::to_string(*memory.limit >> 20) : std::string("none")}});
    return std::make_shared<services::AudioMemory>(bytes);
}

// Step 28: the main listener, bound and serving its services.
void bind_main_listener(Startup& start) {
    const bool sidecar = start.mode == Mode::Sidecar;
    start.services.emplace(
        MainHandlers{
            .catalog = std::make_shared<services::CatalogService>(
                services::CatalogFacts{
                    .version = std::string(domain::kServerVersion),
                    .deployment_id = start.deployment ? start.deployment->id() : std::string(),
                    .sidecar = sidecar,
                    .formatting = start.args.llama_dir.has_value(),
                    .downloads = !start.args.no_model_download,
                },
                start.workstation_models, start.engines, start.scheduler, start.health,
                start.client_releases, start.peer_hub),
            .transcription = std::make_shared<services::TranscriptionService>(
                start.transcribe, start.longest_audio, audio_memory()),
            .formatting = std::make_shared<services::FormattingService>(start.formatter),
            .formatting_compat =
                std::make_shared<services::FormattingCompatService>(start.formatter),
            .peering = std::make_shared<services::PeeringService>(start.peer_browser, start.sharing,
                                                                  start.stop.get_token()),
            .session = session_service(start),
            .relay = relay_handler(start),
        },
        start.tokens, start.listener_limits.calls);
    // The gate counts a call that carries a workstation's token against that workstation alone.
    start.listener_limits.tokens = start.tokens;
    start.listener =
        start_listener(start.args.bind, start.tls, start.services->all(), start.listener_limits);
}

// Step 29: the admin port is bound before the readiness line (step 31) and served from step 33,
// so a port in use ends start-up before anybody is told the server is up.
void bind_admin_port(Startup& start) {
    start.admin = bind_admin_surface(start.args);
}

// Step 32: the installer refresh runs at once and then every six hours; the release check, when
// there is one, first asks five minutes after the start; the calls refused for want of threads
// are told once a minute at most; freed memory goes back after a flood. None is awaited at the
// stop: each ends at its next wait.
void start_periodic_tasks(Startup& start) {
    constexpr std::chrono::seconds kRefreshPeriod{21'600};
    // Often enough that a refusal is told within a little over the minute between warnings.
    constexpr std::chrono::seconds kRefusalReportPeriod{10};
    // What a flood's connections held goes back to the system once the gates have shed nothing
    // for this long: a burst of closes is over by then, and a flood going on sheds more often.
    // Looked at as often, so the memory is back within two seconds of a flood's last close.
    static constexpr std::chrono::seconds kMemoryReturnPeriod{1};
    start.tasks->spawn_periodic(
        "the refusal report", kRefusalReportPeriod,
        [calls = start.listener_limits.calls](std::stop_token) { calls->refusals().report(); });
    start.tasks->spawn_periodic("the memory return", kMemoryReturnPeriod, [](std::stop_token) {
        MemoryReturn::give_back_if_quiet(std::chrono::steady_clock::now(), kMemoryReturnPeriod);
    });
    start.tasks->spawn_periodic(
        "the installer refresh", kRefreshPeriod,
        [releases = start.client_releases](std::stop_token stop) { releases->refresh(stop); });
    if (start.upstream) {
        start.tasks->spawn(
            "the release check",
            [upstream = start.upstream, delay = first_update_check_delay()](std::stop_token stop) {
                infra::update_check_task(*upstream, std::move(stop), delay);
            });
    }
}

// For step 30, practice server only: what the admin surface administers, over the ports the
// earlier steps made. The installer and update ports are those the Session service has.
infra::admin::AdministrationState administration_state(const Startup& start) {
    const auto& clients = start.client_releases;
    const auto& updates = start.update_policy;
    return infra::admin::AdministrationState{
        .data_dir = start.args.data_dir.string(),
        .administer = std::make_shared<const app::Administer>(
            start.enrol, start.audit, start.deployment, start.health, clients, updates,
            start.curate_models, start.cards),
        .password = start.admin_password,
        .setup_code = nullptr,
        .enrol = start.enrol,
        .clients = clients,
        .updates = updates,
        .models = start.curate_models,
        .installs = start.installs,
        .cards = start.cards,
        .relay_store = start.relay_store,
        .relay = start.relay,
    };
}

// Step 30, practice server only: what the admin surface will administer, and the first-run
// setup code written to its file, so a script that waits for the readiness line finds the file.
void prepare_administration(Startup& start) {
    if (!start.enrol) {
        return;
    }
    start.administration = administration_state(start);
    start.used = start.administration->administer->has_been_used();
    start.administration->setup_code = first_run_setup_code(
        start.args.data_dir, start.admin_password->is_set(), start.used, start.admin.has_value());
}

// Step 33: the admin surface serves, then the practice server says which deployment it
// is and what is missing for anybody to administer it. A sidecar has nothing to administer, so
// its surface answers the probes alone.
void start_admin_surface(Startup& start) {
    std::optional<SocketAddress> bound;
    if (start.admin) {
        bound = start.admin->local;
        serve_admin(
            std::move(*start.admin),
            std::make_shared<const infra::admin::AdminSurface>(infra::admin::AdminSurface{
                .administration = start.administration,
                .metrics = start.metrics,
                .readiness = std::make_shared<EngineReadiness>(start.engines, start.offered_models),
            }),
            *start.tasks);
        start.admin.reset();
    }
    if (start.administration) {
        announce_deployment(*start.deployment, *start.admin_password, start.args.data_dir, bound,
                            start.used, start.administration->setup_code.get());
    }
}

// Step 31: the stop signals are caught from here on, so whoever reads the readiness line may
// stop the server at once.
void announce_readiness(Startup& start) {
    start.signals.emplace();
    print_readiness_line(start.listener->local.port());
    log::info(kTarget, "serving",
              {{"addr", start.listener->local.to_string()},
               {"mode", start.mode == Mode::Sidecar ? "Sidecar" : "OnPrem"}});
}

// Step 34: serving until the first stop reason, then the drain.
void serve_until_stop(Startup& start) {
    auto scheduler = start.scheduler;
    auto formatter = start.formatter;
    serve_until_stopped(
        *start.listener, *start.signals, start.parent, *start.stop_requests, start.service_stop,
        start.stop,
        StopHooks{.drain_scheduler = [scheduler] { scheduler->drain(); },
                  .release_instruct_runtime = [formatter] { formatter->release(); }});
    start.tasks->join();
}

}  // namespace

void run(Args args, ProcessSecrets secrets, std::stop_token service_stop) {
    Startup start(std::move(args), std::move(secrets), std::move(service_stop));  // step 1

    if (run_health_probe(start)) {  // step 2
        return;
    }
    open_log_file(start.args.data_dir);  // step 3
    if (run_peer_identity(start)) {      // step 4
        return;
    }
    if (run_deployment_commands(start)) {  // step 5
        return;
    }
    settle_start_facts(start);       // step 6
    if (run_bundle_export(start)) {  // step 7
        return;
    }
    choose_mode(start);  // step 8
    if (start.mode == Mode::OnPrem) {
        claim_data_directory(start);  // step 9
        open_practice_store(start);   // step 10
    }
    wire_model_ports(start);             // step 11
    sweep_interrupted_transfers(start);  // step 12
    wire_model_provisioning(start);      // step 13
    load_runtimes(start);                // step 14
    build_card_arrangement(start);       // step 15
    start_card_arrangement(start);       // step 16
    wire_client_updates(start);          // step 17
    wire_token_authority(start);         // step 18
    wire_health_report(start);           // step 19
    wire_store_ports(start);             // step 20, practice server only: enrolment among them
    start_relay(start);                  // step 21, practice server only
    trim_audit_history(start);           // step 22, practice server only
    choose_tls_identity(start);          // step 23
    make_peer_discovery(start);          // step 24: the peer hub's announcement
    size_connections(start);        // step 25: the listeners' connections under the descriptors
    make_peer_hub(start);           // step 26: the peer hub and the peer listener
    size_call_threads(start);       // step 27: the calls' threads under the task limit
    bind_main_listener(start);      // step 28
    bind_admin_port(start);         // step 29, bound before the readiness line
    prepare_administration(start);  // step 30: the setup code on disk before that line
    announce_readiness(start);      // step 31
    start_periodic_tasks(start);    // step 32
    start_admin_surface(start);     // step 33
    serve_until_stop(start);        // step 34
}

}  // namespace velmarin::server

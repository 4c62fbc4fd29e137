#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/port/audit.hpp"
#include "app/port/card_inventory.hpp"
#include "app/port/cards.hpp"
#include "app/port/client_updates.hpp"
#include "app/port/identity.hpp"
#include "app/port/llm.hpp"
#include "app/port/model_catalogue.hpp"
#include "app/port/model_installs.hpp"
#include "app/port/model_policy.hpp"
#include "app/port/model_provisioner.hpp"
#include "app/port/model_store.hpp"
#include "app/port/offered_models.hpp"
#include "app/port/peer_discovery.hpp"
#include "app/port/published_release.hpp"
#include "app/port/relay.hpp"
#include "app/registry.hpp"
#include "app/sync/task_group.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/curate_models.hpp"
#include "app/usecase/enrol.hpp"
#include "app/usecase/manage_models.hpp"
#include "app/usecase/relay.hpp"
#include "app/usecase/report_health.hpp"
#include "app/usecase/transcribe.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/installs.hpp"
#include "infra/metrics.hpp"
#include "infra/peer/discovery/announcement.hpp"
#include "infra/scheduler.hpp"
#include "infra/store/store.hpp"
#include "infra/upstream.hpp"
#include "server/admin_start.hpp"
#include "server/args.hpp"
#include "server/card_options.hpp"
#include "server/data_dir_lock.hpp"
#include "server/front_door/listener.hpp"
#include "server/front_door/peer_listener.hpp"
#include "server/main_services.hpp"
#include "server/parent_watch.hpp"
#include "server/secrets.hpp"
#include "server/stop.hpp"
#include "server/stop_requests.hpp"
#include "services/peer_hub.hpp"
#include "services/relay_hub.hpp"
#include "services/sharing.hpp"

namespace velmarin::server {

// The two ways this executable serves; the numbers are those the protocol reports.
enum class Mode : std::uint8_t { Sidecar = 1, OnPrem = 2 };

// What the start-up has made so far, handed from one step to the next. Each step fills its own
// fields, in the order the steps run; a field its mode does not have stays empty. Everything kept
// here lives until the server has stopped.
struct Startup {
    Startup(Args given, ProcessSecrets given_secrets, std::stop_token given_service_stop)
        : args(std::move(given)),
          secrets(std::move(given_secrets)),
          service_stop(std::move(given_service_stop)),
          parent(args.parent_pid) {}
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // Step 1: what the process entry hands over. The parent watch is taken at once, so it holds
    // the parent before its pid could be handed to another process.
    Args args;
    ProcessSecrets secrets;
    std::stop_token service_stop;  // watched by the stop logic only
    ParentWatch parent;

    // Step 6: facts every mode settles the same way.
    std::chrono::seconds longest_audio{0};
    std::filesystem::path model_dir;
    std::shared_ptr<const app::ModelCatalogue> catalogue;
    std::uint64_t largest_speech_model_bytes = 0;

    // Step 8.
    Mode mode = Mode::OnPrem;

    // Step 9, practice server only: this server's claim on its data directory, let go of only
    // after everything below it is gone.
    std::optional<DataDirLock> data_dir_lock;

    // Step 10, practice server only.
    std::shared_ptr<infra::Store> store;
    std::shared_ptr<infra::AdminPasswordStore> admin_password;

    // Step 10, practice server only: the deployment's identity and certificate authority.
    std::shared_ptr<infra::Deployment> deployment;

    // Steps 11 to 13: the model ports.
    std::shared_ptr<app::ModelPolicy> model_policy;
    std::shared_ptr<app::ModelStore> model_store;
    std::shared_ptr<app::OfferedModels> offered_models;
    std::shared_ptr<app::ModelProvisioner> provisioner;
    bool models_fetchable = false;  // false only with the provisioner that refuses every install
    // The first lists what workstations see and serves the Catalog service; the second lists
    // every model file on this server.
    std::shared_ptr<app::ManageModels> workstation_models;
    std::shared_ptr<app::ManageModels> server_models;
    std::shared_ptr<infra::Installs> installs;
    std::shared_ptr<app::CurateModels> curate_models;

    // Step 14: the runtimes, the scheduler and the stop every task watches.
    std::shared_ptr<app::EngineRegistry> engines;
    std::shared_ptr<infra::Metrics> metrics;
    std::shared_ptr<infra::Scheduler> scheduler;
    std::shared_ptr<app::InstructRuntime> formatter;
    bool formatting_found = false;
    std::stop_source stop;
    std::unique_ptr<app::TaskGroup> tasks;

    // Step 15: the card settings and the arrangement built over them.
    std::optional<CardOptions> card_options;
    std::shared_ptr<app::CardSettingsPort> card_settings;
    bool cards_present = false;
    std::shared_ptr<app::ArrangeCards> cards;

    // Step 16.
    std::shared_ptr<app::CardInventory> inventory;
    std::shared_ptr<const app::TranscribeUseCase> transcribe;

    // Step 17: the two update settings (the stored ones on a practice server), the
    // installers handed to workstations, and the daily release check with what it last found
    // (no check with --no-update-check).
    std::shared_ptr<app::UpdatePolicy> update_policy;
    std::shared_ptr<app::ClientReleases> client_releases;
    std::shared_ptr<infra::Upstream> upstream;
    std::shared_ptr<app::PublishedRelease> published_release;

    // Step 18.
    std::shared_ptr<app::TokenAuthority> tokens;

    // Step 19.
    std::shared_ptr<const app::ReportHealth> health;

    // Step 20, practice server only: the workstations, their history and the relay's
    // tables, all over the store.
    std::shared_ptr<app::DeviceRegistry> devices;
    std::shared_ptr<app::AuditLog> audit;
    std::shared_ptr<app::RelayStore> relay_store;

    // Step 21, practice server only: the files of held audio, the relay's rules and its
    // switchboard.
    std::shared_ptr<app::RelayAudioBlobs> relay_blobs;
    std::shared_ptr<app::RelayUseCase> relay;
    std::shared_ptr<services::RelayHub> relay_hub;

    // Step 20, practice server only: how workstations enrol and sign in.
    std::shared_ptr<app::Enrol> enrol;

    // Step 24: this process's one DNS-SD announcement, which sharing drives, and the watches of
    // the network, which leave it out.
    std::shared_ptr<infra::Announcement> announcement;
    std::shared_ptr<app::PeerBrowser> peer_browser;
    // Step 25: what the listeners' connections may hold of the process's descriptors.
    ConnectionShares connection_shares;
    std::chrono::milliseconds connection_idle = kConnectionIdle;
    // Step 26: the peer hub with its other parts, the peer listener it opens and the sharing it
    // serves.
    std::shared_ptr<services::PeerHub> peer_hub;
    std::shared_ptr<PeerListener> peer_listener;
    std::shared_ptr<services::Sharing> sharing;

    // Step 23: the main listener's TLS context with the chosen pair; none in the clear.
    std::shared_ptr<ssl_ctx_st> tls;

    // Steps 27 to 31: the main listener and what its services need of the stop.
    std::shared_ptr<StopRequests> stop_requests = std::make_shared<StopRequests>();
    std::optional<MainServices> services;
    ListenerLimits listener_limits;
    std::optional<Listener> listener;
    std::optional<StopSignals> signals;

    // Step 29: the admin port, bound before the readiness line and served from step 33.
    std::optional<BoundAdmin> admin;
    // Step 30, practice server only: what the admin surface administers, its first-run setup
    // code already on disk; and whether the deployment has been used.
    std::optional<infra::admin::AdministrationState> administration;
    bool used = false;
};

}  // namespace velmarin::server

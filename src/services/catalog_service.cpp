/*
 * Answers the catalogue calls from the engines, the job admission, the health report and the model
 * manager, and translates domain values and errors into their wire forms. Reads such as the server
 * info are assembled within the call itself. Installing a model is different: a worker thread runs
 * it and feeds a bounded queue, while the call's own thread drains that queue into the client's
 * stream. Either side can end the exchange, the worker with a final item and the client by going
 * away. Installing and deleting are refused unless the server runs as a sidecar.
 */
#include "services/catalog_service.hpp"

#include <thread>
#include <variant>

#include "app/sync/bounded_queue.hpp"
#include "app/sync/panic_report.hpp"
#include "services/call_stop.hpp"
#include "services/device_message.hpp"
#include "services/field_length.hpp"
#include "services/transcription_status.hpp"

namespace velmarin::services {

namespace {

using domain::ProvisionError;

// Bounds what a slow client can make the server hold: with 16 items unread, the next progress
// report is dropped.
constexpr std::size_t kProgressQueue = 16;

const char* const kOnlySidecar =
    "only a sidecar's own client may change what is installed; manage a practice server's models "
    "through its administrator";

// Matches the whole engine name exactly, so "whisper.cpp" is recognised but "whisper" gives the
// unspecified value. A new engine needs a branch here before clients can tell it apart.
v1::ModelEngine engine_value(const std::string& engine) {
    if (engine == "whisper.cpp") {
        return v1::MODEL_ENGINE_WHISPER_CPP;
    }
    if (engine == "sherpa-onnx") {
        return v1::MODEL_ENGINE_SHERPA_ONNX;
    }
    if (engine == "llama.cpp") {
        return v1::MODEL_ENGINE_LLAMA_CPP;
    }
    return v1::MODEL_ENGINE_UNSPECIFIED;
}

// Everything that is not transcription is reported as instruct, so a further domain kind would
// need its own case.
v1::ModelKind kind_value(domain::ModelKind kind) {
    return kind == domain::ModelKind::Transcription ? v1::MODEL_KIND_TRANSCRIPTION
                                                    : v1::MODEL_KIND_INSTRUCT;
}

// Takes a plain int because a proto3 enum field may carry a number the schema does not define.
// Such a number, like an unset kind, gives nullopt and not an error.
std::optional<domain::ModelKind> kind_filter(int kind) {
    switch (kind) {
        case v1::MODEL_KIND_TRANSCRIPTION:
            return domain::ModelKind::Transcription;
        case v1::MODEL_KIND_INSTRUCT:
            return domain::ModelKind::Instruct;
        default:
            return std::nullopt;
    }
}

v1::ModelProgress::Stage stage_value(app::InstallStage stage) {
    switch (stage) {
        case app::InstallStage::Downloading:
            return v1::ModelProgress::STAGE_DOWNLOADING;
        case app::InstallStage::Verifying:
            return v1::ModelProgress::STAGE_VERIFYING;
        case app::InstallStage::Extracting:
            return v1::ModelProgress::STAGE_EXTRACTING;
        case app::InstallStage::Done:
            return v1::ModelProgress::STAGE_DONE;
    }
    // Reached only by a value outside the enumerators; with no default label above, a compiler can
    // still warn when a new stage is left out.
    return v1::ModelProgress::STAGE_UNSPECIFIED;
}

v1::ModelProgress progress_to_proto(const std::string& model,
                                    const app::InstallProgress& progress) {
    v1::ModelProgress message;
    message.set_model_id(model);
    message.set_downloaded_bytes(progress.downloaded_bytes);
    message.set_total_bytes(progress.total_bytes);
    message.set_stage(stage_value(progress.stage));
    return message;
}

// A model's id, as a refusal names it ("no model ... in this server's catalogue").
std::optional<grpc::Status> model_id_oversized(std::string_view model_id) {
    return oversized({{.name = "model_id", .value = model_id}});
}

// Narrows a count for a 32-bit wire field by keeping the low bits: 7 stays 7, while 4294967296
// would become 0.
std::uint32_t low_32(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

}  // namespace

grpc::Status catalog_status(const ProvisionError& error) {
    // Also the answer for a kind that no case below names.
    grpc::StatusCode code = grpc::StatusCode::INTERNAL;
    switch (error.kind) {
        case ProvisionError::Kind::NotInCatalogue:
            code = grpc::StatusCode::NOT_FOUND;
            break;
        case ProvisionError::Kind::NotSupported:
            code = grpc::StatusCode::FAILED_PRECONDITION;
            break;
        case ProvisionError::Kind::Network:
            code = grpc::StatusCode::UNAVAILABLE;
            break;
        case ProvisionError::Kind::Checksum:
            code = grpc::StatusCode::DATA_LOSS;
            break;
        case ProvisionError::Kind::NotEnoughDiskSpace:
            code = grpc::StatusCode::RESOURCE_EXHAUSTED;
            break;
        case ProvisionError::Kind::Io:
            code = grpc::StatusCode::INTERNAL;
            break;
        case ProvisionError::Kind::Cancelled:
            code = grpc::StatusCode::CANCELLED;
            break;
        case ProvisionError::Kind::Unavailable:
            code = grpc::StatusCode::UNAVAILABLE;
            break;
    }
    // The client receives the error's text whatever the code, and the code is what separates, say,
    // a missing model from a failed download.
    return grpc::Status(code, to_string(error));
}

v1::ModelInfo model_info(const app::ModelRow& row, const CatalogFacts& facts) {
    v1::ModelInfo info;
    info.set_id(row.id.text());
    info.set_kind(kind_value(row.kind));
    info.set_engine(engine_value(row.engine.text()));
    info.set_display_name(row.display_name);
    info.set_installed(row.installed);
    info.set_size_bytes(row.size_bytes);
    info.set_resident(false);
    info.set_needed_ram(row.needed_ram);
    // A removable model is still shown as fixed on a practice server, in line with delete_model,
    // which refuses there.
    info.set_removable(row.removable && facts.sidecar);
    info.set_downloaded_bytes(row.downloaded_bytes);
    info.set_manageable(facts.downloads && facts.sidecar);
    return info;
}

// The release list and the peer hub may be null and are tested before use. The models, engines,
// admission and health pointers are dereferenced without a test, so they must be set.
CatalogService::CatalogService(CatalogFacts facts, std::shared_ptr<app::ManageModels> models,
                               std::shared_ptr<const app::EngineRegistry> engines,
                               std::shared_ptr<app::JobAdmission> admission,
                               std::shared_ptr<const app::ReportHealth> health,
                               std::shared_ptr<app::ClientReleases> releases,
                               std::shared_ptr<PeerHub> peer_hub)
    : facts_(std::move(facts)),
      models_(std::move(models)),
      engines_(std::move(engines)),
      admission_(std::move(admission)),
      health_(std::move(health)),
      releases_(std::move(releases)),
      peer_hub_(std::move(peer_hub)) {}

grpc::Status CatalogService::get_server_info(Call& call, const v1::GetServerInfoRequest&,
                                             v1::ServerInfo& response) {
    auto subject = require_caller(call);
    if (!subject) {
        return subject.error();
    }
    // A paired workstation is a known caller but gets no server info at all, so the refusal comes
    // before anything is written to the response.
    if (subject->kind() == domain::Subject::Kind::Peer) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "a paired workstation may exchange documents with this one, but not "
                            "use its transcription or its models");
    }
    // One snapshot feeds the uptime, disk and expiry fields below, so they describe the same
    // moment. It is separate from the facts_ member, which holds the start-up settings.
    const auto facts = health_->server();

    if (engines_->size() > 0) {
        response.add_capabilities(v1::CAPABILITY_TRANSCRIBE);
    }
    if (facts_.formatting) {
        response.add_capabilities(v1::CAPABILITY_FORMAT_COMPLETE);
    }
    // The same condition as the manageable flag in model_info; change both together, or clients
    // will see a capability that the model rows contradict.
    if (facts_.downloads && facts_.sidecar) {
        response.add_capabilities(v1::CAPABILITY_MODEL_MANAGEMENT);
    }
    if (releases_ && !releases_->offered().empty()) {
        response.add_capabilities(v1::CAPABILITY_CLIENT_UPDATES);
    }
    // These three are announced together and only while sharing is on, so the answer can change
    // between calls.
    if (peer_hub_ && peer_hub_->sharing()) {
        response.add_capabilities(v1::CAPABILITY_DOCUMENTS);
        response.add_capabilities(v1::CAPABILITY_DIRECTORY);
        response.add_capabilities(v1::CAPABILITY_AUDIO_STORE);
    }

    const auto names = engines_->all();
    const std::string first_engine = names.empty() ? "none" : names.front();
    const auto runtime = engines_->runtime();
    // The response names at least one device in either branch. With no runtime and no engines the
    // entry is called "none" and has an empty backend; a runtime without devices still supplies
    // its backend.
    if (runtime && !runtime->devices.empty()) {
        for (const auto& device : runtime->devices) {
            *response.add_devices() = device_message(device, runtime->backend);
        }
    } else {
        auto* device = response.add_devices();
        device->set_name(first_engine);
        device->set_backend(runtime ? runtime->backend : std::string());
    }

    const auto load = admission_->load();
    auto* out = response.mutable_load();
    out->set_asr_active(low_32(load.running));
    out->set_asr_lanes(low_32(load.lanes));
    for (const auto& queue : load.queues) {
        auto* depth = out->add_queues();
        // The wire value is one above the domain's, so domain 0 is sent as 1 and domain 1 as 2.
        // This relies on both enums listing the priorities in the same order.
        depth->set_priority(static_cast<v1::Priority>(static_cast<int>(queue.priority) + 1));
        depth->set_depth(low_32(queue.depth));
        depth->set_capacity(low_32(queue.capacity));
    }
    out->set_recent_realtime_factor(0);

    response.set_version(facts_.version);
    response.set_protocol_major(1);
    response.set_protocol_minor(2);
    response.set_deployment_id(facts_.deployment_id);
    response.set_mode(facts_.sidecar ? v1::MODE_SIDECAR : v1::MODE_ON_PREM);
    response.set_uptime_seconds(app::uptime_seconds(facts));
    response.set_disk_free_bytes(app::disk_free_bytes(facts));
    response.set_disk_total_bytes(app::disk_total_bytes(facts));
    response.set_authority_expires_unix(
        static_cast<std::int64_t>(app::authority_expires_unix(facts)));
    return grpc::Status::OK;
}

grpc::Status CatalogService::list_models(Call&, const v1::ListModelsRequest& request,
                                         v1::ListModelsResponse& response) {
    const auto rows = models_->list(kind_filter(request.kind()));
    if (!rows) {
        // Unknown is not empty: a workstation told "nothing installed" would act on it.
        return transcribe_error_status(rows.error());
    }
    for (const auto& row : *rows) {
        // A practice server shows workstations only what they can use.
        if (row.installed || facts_.sidecar) {
            *response.add_models() = model_info(row, facts_);
        }
    }
    return grpc::Status::OK;
}

grpc::Status CatalogService::ensure_model(Call& call, const v1::EnsureModelRequest& request,
                                          grpc::ServerWriterInterface<v1::ModelProgress>& stream) {
    // Checked before the model id is looked at, so a practice server gives the same refusal for
    // every id.
    if (!facts_.sidecar) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kOnlySidecar);
    }
    // Held while the install runs and repeated in its progress and its refusals.
    if (auto refused = model_id_oversized(request.model_id())) {
        return *refused;
    }
    const domain::ModelId model(request.model_id());
    using Item = std::variant<v1::ModelProgress, grpc::Status>;
    // The queue and the client's stop are declared before the worker that uses them. Locals are
    // destroyed in reverse order, so the worker is joined while both still exist, and every return
    // below waits for it to finish.
    app::BoundedQueue<Item> items(kProgressQueue);
    CallStop client(call.context);

    // The ensure runs beside the call: progress must never wait for a slow client, so a report
    // that finds the queue full is dropped; only the final answer waits for room.
    std::jthread ensure([&, models = models_](std::stop_token cancel) {
        // Stays empty if the ensure is cut off before it yields a result, which the check after
        // the guarded block turns into INTERNAL.
        std::optional<Item> last;
        app::run_catching_panics("model ensure", [&] {
            auto result = models->ensure(
                model,
                [&](const app::InstallProgress& progress) {
                    // A Done report from the installer is held back because the reading loop takes
                    // Done as the end of the call. Forwarding it would answer OK before the ensure
                    // had returned its result.
                    if (progress.stage != app::InstallStage::Done) {
                        items.try_push(progress_to_proto(model.text(), progress));
                    }
                },
                cancel);
            if (result) {
                last = progress_to_proto(
                    model.text(),
                    {.downloaded_bytes = 0, .total_bytes = 0, .stage = app::InstallStage::Done});
            } else {
                last = catalog_status(result.error());
            }
        });
        if (!last) {
            last = grpc::Status(grpc::StatusCode::INTERNAL, "the install stopped unexpectedly");
        }
        // Waits for room, unlike try_push, since losing this item would leave the client without
        // an outcome. The cancel token ends the wait when the reader has already gone.
        items.push(std::move(*last), cancel);
        items.close();
    });
    // Carries the client's departure to the worker even while this thread is blocked in a write.
    // If the token has already stopped, the callback runs at once.
    std::stop_callback leave(client.token(), [&] { ensure.request_stop(); });

    while (auto item = items.pop(client.token())) {
        if (auto* status = std::get_if<grpc::Status>(&*item)) {
            return *status;
        }
        const auto& progress = std::get<v1::ModelProgress>(*item);
        const bool done = progress.stage() == v1::ModelProgress::STAGE_DONE;
        // A false return means the stream can take no more messages, so the install is stopped as
        // if the client had cancelled.
        if (!stream.Write(progress)) {
            break;
        }
        // Tested after the write, so the client receives the Done message before the OK status.
        if (done) {
            return grpc::Status::OK;
        }
    }
    // The client left: the ensure stops where it is, its partial file kept for the next call.
    ensure.request_stop();
    items.close();
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
}

grpc::Status CatalogService::verify_model(Call&, const v1::VerifyModelRequest& request,
                                          v1::VerifyModelResponse& response) {
    if (auto refused = model_id_oversized(request.model_id())) {
        return *refused;
    }
    const auto intact = models_->verify(domain::ModelId(request.model_id()));
    // Tests whether the check could be made, not its verdict: a damaged model is a successful call
    // with intact set to false.
    if (!intact) {
        return catalog_status(intact.error());
    }
    response.set_intact(*intact);
    return grpc::Status::OK;
}

grpc::Status CatalogService::delete_model(Call&, const v1::DeleteModelRequest& request,
                                          v1::DeleteModelResponse& response) {
    if (!facts_.sidecar) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kOnlySidecar);
    }
    if (auto refused = model_id_oversized(request.model_id())) {
        return *refused;
    }
    const auto reclaimed = models_->delete_model(domain::ModelId(request.model_id()));
    // Only an error is refused here; a deletion that reclaimed 0 bytes still answers OK.
    if (!reclaimed) {
        return catalog_status(reclaimed.error());
    }
    response.set_reclaimed_bytes(*reclaimed);
    return grpc::Status::OK;
}

}  // namespace velmarin::services

#include "services/relay_service.hpp"

#include <grpc/grpc.h>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/port/pairing_window.hpp"
#include "domain/log.hpp"
#include "services/call_stop.hpp"
#include "services/connection_peers.hpp"
#include "services/field_length.hpp"
#include "services/message_limit.hpp"
#include "services/share_refusals.hpp"
#include "services/token_standing.hpp"

namespace velmarin::services {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_grpc::relay";

using domain::DeviceId;

grpc::Status refused(grpc::StatusCode code, std::string_view text) {
    return {code, std::string(text)};
}

// Every failure of the store, the registry or the audio files.
grpc::Status relay_status(const domain::StoreError& error) {
    return refused(grpc::StatusCode::UNAVAILABLE, domain::to_string(error));
}

grpc::Status refusal_status(app::RelayRefusal refusal) {
    switch (refusal) {
        case app::RelayRefusal::NotEnrolled:
        case app::RelayRefusal::NotPaired:
        case app::RelayRefusal::ToItself:
            return refused(grpc::StatusCode::PERMISSION_DENIED, app::to_string(refusal));
        case app::RelayRefusal::TooLarge:
            return refused(grpc::StatusCode::INVALID_ARGUMENT, app::to_string(refusal));
        case app::RelayRefusal::ShareFull:
        case app::RelayRefusal::Full:
        case app::RelayRefusal::RoomShareHeld:
        case app::RelayRefusal::QueueShareHeld:
        case app::RelayRefusal::QueueFull:
        case app::RelayRefusal::QueuedShareHeld:
        case app::RelayRefusal::QueuedFull:
            return refused(grpc::StatusCode::RESOURCE_EXHAUSTED, app::to_string(refusal));
    }
    return refused(grpc::StatusCode::INTERNAL, app::to_string(refusal));
}

// Whether `error` refused the sender for its own share of a queue, not for the queue's bound.
bool refused_for_share(const app::RelayError& error) {
    const auto* refusal = std::get_if<app::RelayRefusal>(&error);
    return refusal != nullptr && (*refusal == app::RelayRefusal::QueueShareHeld ||
                                  *refusal == app::RelayRefusal::QueuedShareHeld);
}

grpc::Status relay_error_status(const app::RelayError& error) {
    if (const auto* refusal = std::get_if<app::RelayRefusal>(&error)) {
        return refusal_status(*refusal);
    }
    return relay_status(std::get<domain::StoreError>(error));
}

// The same for an envelope queued for `recipient`: a refusal for its queue names it.
grpc::Status queue_error_status(const app::RelayError& error, const DeviceId& recipient) {
    if (const auto* refusal = std::get_if<app::RelayRefusal>(&error)) {
        return refused(refusal_status(*refusal).error_code(), app::to_string(*refusal, recipient));
    }
    return relay_status(std::get<domain::StoreError>(error));
}

grpc::Status names_nobody() {
    return refused(grpc::StatusCode::INVALID_ARGUMENT, "this call names no workstation");
}
grpc::Status take_not_here() {
    return refused(grpc::StatusCode::NOT_FOUND, "that take has not arrived here");
}
grpc::Status not_attached() {
    return refused(grpc::StatusCode::UNAVAILABLE, "that workstation is not connected");
}

// How an Attach ends that the hub stopped routing to while its stream was still there: one a
// newer attach replaced ends as a finished exchange; one that is no longer the workstation's is
// told why, so its client signs in again rather than attaching again at once.
grpc::Status attach_ended(AttachEnding ending) {
    switch (ending) {
        case AttachEnding::Open:
        case AttachEnding::Replaced:
            return grpc::Status::OK;
        case AttachEnding::NotNewest:
            return refused(
                grpc::StatusCode::FAILED_PRECONDITION,
                "this workstation has signed in again since; only its newest sign-in may attach");
        case AttachEnding::TokenEnded:
            return refused(grpc::StatusCode::UNAUTHENTICATED,
                           "the sign-in this attach came with has ended; sign in again to attach");
    }
    return grpc::Status::OK;
}

// Only an enrolled workstation uses the relay.
std::expected<DeviceId, grpc::Status> caller_device(const Call& call) {
    auto subject = require_caller(call);
    if (!subject) {
        return std::unexpected(subject.error());
    }
    if (subject->kind() != domain::Subject::Kind::Device) {
        return std::unexpected(refusal_status(app::RelayRefusal::NotEnrolled));
    }
    return subject->device_id();
}

// The workstation a request names, if the caller may reach it: named, not itself, paired.
std::expected<DeviceId, grpc::Status> route_check(const app::RelayUseCase& relay,
                                                  const DeviceId& caller,
                                                  const std::string& peer_id) {
    if (peer_id.empty()) {
        return std::unexpected(names_nobody());
    }
    DeviceId target(peer_id);
    if (auto route = relay.check_route(caller, target); !route) {
        return std::unexpected(relay_error_status(route.error()));
    }
    return target;
}

// The caller and the workstation its request names, once both checks have passed.
struct Route {
    DeviceId caller;
    DeviceId target;
};
std::expected<Route, grpc::Status> routed_call(const Call& call, const app::RelayUseCase& relay,
                                               const std::string& peer_id) {
    auto caller = caller_device(call);
    if (!caller) {
        return std::unexpected(caller.error());
    }
    auto target = route_check(relay, *caller, peer_id);
    if (!target) {
        return std::unexpected(target.error());
    }
    return Route{.caller = std::move(*caller), .target = std::move(*target)};
}

// An envelope's fields that the server keeps while its recipient is away; the sealed bytes are
// counted in the queue's bounds instead.
std::optional<grpc::Status> envelope_fields(const v1::DeliverRequest& envelope) {
    return oversized({{.name = "report_id", .value = envelope.report_id(), .longest = kLongestKey},
                      {.name = "kind", .value = envelope.kind(), .longest = kLongestKey}});
}

// What a forwarded call came back with, for Deliver and RequestRecall alike.
std::variant<RelayAnswer, grpc::Status, Unreachable> answered(CallOutcome outcome) {
    if (auto* answer = std::get_if<RelayAnswer>(&outcome)) {
        if (!answer->refused.empty()) {
            return refused(grpc::StatusCode::FAILED_PRECONDITION, answer->refused);
        }
        return std::move(*answer);
    }
    if (auto* status = std::get_if<grpc::Status>(&outcome)) {
        return std::move(*status);
    }
    return Unreachable{};
}

constexpr std::string_view kDrains = "the relay drains";

// What a drain's page holds (each envelope's cost: its fields with its sealed bytes), counted in
// the service's gauge for as long as the page holds it; each envelope's is let go once it is on
// its way.
std::uint64_t held_by(const app::QueuedEnvelope& envelope) {
    return app::envelope_cost(envelope.report_id.size(), envelope.kind.size(),
                              envelope.sealed.size());
}

class DrainHolding {
  public:
    DrainHolding(std::atomic<std::uint64_t>& held, std::atomic<std::uint64_t>& peak,
                 const std::vector<app::QueuedEnvelope>& page)
        : held_(held) {
        for (const auto& envelope : page) {
            bytes_ += held_by(envelope);
        }
        const auto now = held_ += bytes_;
        auto most = peak.load();
        while (most < now && !peak.compare_exchange_weak(most, now)) {
        }
    }
    DrainHolding(const DrainHolding&) = delete;
    DrainHolding& operator=(const DrainHolding&) = delete;
    ~DrainHolding() { held_ -= bytes_; }

    void release(app::QueuedEnvelope& envelope) {
        const auto size = held_by(envelope);
        std::vector<std::uint8_t>().swap(envelope.sealed);
        std::string().swap(envelope.report_id);
        std::string().swap(envelope.kind);
        bytes_ -= size;
        held_ -= size;
    }

  private:
    std::atomic<std::uint64_t>& held_;
    std::uint64_t bytes_ = 0;
};

// Writes what a hub queue yields to the response stream on a thread of its own while the call's
// thread reads requests. The queue ending is the normal end of the exchange: when the reads are
// done by then, the handler's own status ends the call; when a read still waits for the client,
// the call is ended there with OK, since the synchronous server has no other way to make that
// read return, and a client that read everything must not take the end for a failure.
template <typename Item>
class QueueWriter {
  public:
    using Write = std::function<bool(Item)>;

    QueueWriter(HubInbox<Item> inbox, grpc::ServerContext& context, std::stop_token call_stop,
                Write write)
        : thread_([this, &context, inbox = std::move(inbox),
                   write = std::move(write)](std::stop_token stop) mutable {
              bool delivered = true;
              while (auto item = inbox.next(stop)) {
                  if (!write(std::move(*item))) {
                      delivered = false;
                      break;
                  }
              }
              std::lock_guard lock(mutex_);
              if (reading_ && !stop.stop_requested()) {
                  end_call(context, delivered);
              }
          }),
          on_call_end_(std::move(call_stop), [this] { thread_.request_stop(); }) {}
    QueueWriter(const QueueWriter&) = delete;
    QueueWriter& operator=(const QueueWriter&) = delete;

    // The call's thread reads no more requests: from now on the handler ends the call.
    void reads_done() {
        std::lock_guard lock(mutex_);
        reading_ = false;
    }

    // Lets the writer deliver what the queue still holds and waits for it.
    void finish() {
        reads_done();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    // A write that failed means the client is gone: the call is cancelled like any broken one.
    static void end_call(grpc::ServerContext& context, bool delivered) {
        if (!delivered) {
            context.TryCancel();
            return;
        }
        grpc_call_cancel_with_status(context.c_call(), GRPC_STATUS_OK, "", nullptr);
    }

    std::mutex mutex_;
    bool reading_ = true;
    std::jthread thread_;
    std::stop_callback<std::function<void()>> on_call_end_;
};

// Ends a call whose client has stopped moving the take: an upload from which no message arrives,
// a fetch whose reader takes none. Without keep-alive pings, a client that vanished without
// closing its connection would hold its room, its file and a thread until the server restarts.
// A message counts only once it is whole, and one may be 4 MiB: so the wait for the next one is
// the idle time plus what a message of the size that may come next takes at the slowest link the
// relay carries. A slow link is not taken for silence.
class StallLimit {
  public:
    StallLimit(grpc::ServerContext& context, std::string what, std::chrono::seconds idle,
               std::uint64_t slowest_link, std::uint64_t next_bytes)
        : what_(std::move(what)),
          idle_(idle),
          slowest_link_(std::max<std::uint64_t>(slowest_link, 1)) {
        restart(next_bytes);
        thread_ = std::jthread([this, &context](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            while (!stop.stop_requested()) {
                const auto deadline = deadline_;
                if (std::chrono::steady_clock::now() >= deadline) {
                    expired_ = true;
                    // The read or write waiting on the client returns, and the client is told
                    // why the call ended.
                    grpc_call_cancel_with_status(context.c_call(), GRPC_STATUS_DEADLINE_EXCEEDED,
                                                 text_.c_str(), nullptr);
                    return;
                }
                wake_.wait_until(lock, stop, deadline, [] { return false; });
            }
        });
    }

    // The take moved: the wait starts again, long enough for `next_bytes` more.
    void moved(std::uint64_t next_bytes) {
        std::lock_guard lock(mutex_);
        restart(next_bytes);
    }
    // The reads or writes are over; false when they ended because the limit ran out.
    bool finish() {
        thread_.request_stop();
        thread_.join();
        return !expired_;
    }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }
    grpc::Status status() {
        std::lock_guard lock(mutex_);
        return {grpc::StatusCode::DEADLINE_EXCEEDED, text_};
    }

  private:
    void restart(std::uint64_t next_bytes) {
        const auto limit = idle_ + std::chrono::seconds(next_bytes / slowest_link_);
        deadline_ = std::chrono::steady_clock::now() + limit;
        text_ = what_ + " for " + std::to_string(limit.count()) + " s";
    }

    const std::string what_;
    const std::chrono::seconds idle_;
    const std::uint64_t slowest_link_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point deadline_;
    std::string text_;
    bool expired_ = false;
    std::jthread thread_;
};

// Hands the allocator's free memory back to the system when a take has crossed. A take's
// 256 KiB message buffers are freed on whichever threads gRPC ran them, and the allocator keeps
// them in each thread's arena: without this, a few takes left the process holding well over
// 100 MiB it no longer used. Trimming on the way as well kept the peak lower but cost more time
// than the take itself spent in the relay.
struct GiveBackFreedBuffers {
    GiveBackFreedBuffers() = default;
    GiveBackFreedBuffers(const GiveBackFreedBuffers&) = delete;
    GiveBackFreedBuffers& operator=(const GiveBackFreedBuffers&) = delete;
    ~GiveBackFreedBuffers() { ::malloc_trim(0); }
};

}  // namespace

RelayService::RelayService(RelayServicePorts ports) : ports_(std::move(ports)) {}

grpc::Status RelayService::attach(Call& call, const v1::AttachRequest&,
                                  grpc::ServerWriterInterface<v1::InboundEvent>& stream) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    CallStop stop(call.context);
    // The attach is the workstation's while a token of it stands on its connection, and only
    // while that is its newest: asked again whenever the hub weighs the attach.
    auto inbox = ports_.hub->attach(
        *caller,
        [token_ends = call.token_ends, subject = domain::Subject::device(*caller).to_text(),
         connection = ConnectionPeers::resolve_connection(call.context.peer()).connection] {
            return token_stands_until(token_ends, subject, connection);
        });
    if (!inbox) {
        return inbox.error();
    }
    // What waited for this workstation while it was away follows the live calls into the queue.
    // One drain a workstation: a newer attach ends the drain of the one it replaced, which would
    // only offer the same envelopes again, and begins its own once that one has ended, so the two
    // never hold one envelope at once. Each drain hands over only through its own attach, so what
    // the older one was handing over stays queued for the newer.
    Drain own{.stop = std::stop_source(), .wake = std::make_shared<DrainWake>()};
    std::shared_ptr<DrainWake> earlier;
    {
        auto drains = app::lock_or_recover(drains_, kDrains);
        if (auto found = drains->find(*caller); found != drains->end()) {
            found->second.stop.request_stop();
            earlier = found->second.wake;
        }
        (*drains)[*caller] = own;
    }
    std::stop_callback call_ends(stop.token(), [&own] { own.stop.request_stop(); });
    std::jthread drain([this, device = *caller, token = own.stop.get_token(), wake = own.wake,
                        earlier, through = inbox->serial()](std::stop_token) {
        if (earlier) {
            std::unique_lock lock(earlier->mutex);
            earlier->changed.wait(lock, [&] { return earlier->ended; });
        }
        drain_queued(device, token, through, *wake);
        {
            std::lock_guard lock(wake->mutex);
            wake->ended = true;
        }
        wake->changed.notify_all();
    });
    std::optional<std::string> unsent;
    while (auto event = inbox->next(stop.token())) {
        if (!stream.Write(*event)) {
            unsent = event->call_id();
            break;
        }
    }
    // The stream is over however it ended: its drain stops first, so that it hands nothing more
    // to the hub, and then every call routed to it is answered.
    const auto ending = inbox->ending();
    stop.request_stop();
    inbox->end(std::move(unsent));
    drain.join();
    {
        auto drains = app::lock_or_recover(drains_, kDrains);
        if (auto found = drains->find(*caller);
            found != drains->end() && found->second.stop == own.stop) {
            drains->erase(found);
        }
    }
    return attach_ended(ending);
}

void RelayService::wake_drain(const DeviceId& device) {
    std::shared_ptr<DrainWake> wake;
    {
        auto drains = app::lock_or_recover(drains_, kDrains);
        auto found = drains->find(device);
        if (found == drains->end()) {
            return;
        }
        wake = found->second.wake;
    }
    {
        std::lock_guard lock(wake->mutex);
        ++wake->queued;
    }
    wake->changed.notify_all();
}

void RelayService::drain_queued(const DeviceId& caller, std::stop_token stop, std::uint64_t through,
                                DrainWake& wake) {
    // A page at a time, each envelope handed over and answered before the next, so that however
    // long the queue only one page is held here and the database is held for one page's read.
    // Once the queue is empty, the drain waits for an envelope queued while the workstation is
    // attached: one whose stream ended before it went out, queued after this drain read past it.
    std::int64_t after = 0;
    while (!stop.stop_requested()) {
        const auto seen = [&] {
            std::lock_guard lock(wake.mutex);
            return wake.queued;
        }();
        auto page = ports_.store->queued_page(caller, after, kDrainPage);
        if (!page) {
            log::warn(kTarget, "what was queued could not be read",
                      {{"error", domain::to_string(page.error())}});
            return;
        }
        if (page->empty()) {
            std::unique_lock lock(wake.mutex);
            if (!wake.changed.wait(lock, stop, [&] { return wake.queued != seen; })) {
                return;
            }
            continue;
        }
        DrainHolding holding(drain_held_, drain_peak_, *page);
        for (auto& envelope : *page) {
            after = envelope.id;
            v1::DeliverRequest deliver;
            deliver.set_report_id(envelope.report_id);
            deliver.set_handoff_number(envelope.handoff_number);
            deliver.set_kind(envelope.kind);
            deliver.set_sealed(envelope.sealed.data(), envelope.sealed.size());
            holding.release(envelope);
            auto outcome = ports_.hub->deliver(caller, envelope.from, deliver, stop, through);
            if (std::holds_alternative<Unreachable>(outcome) || stop.stop_requested()) {
                return;
            }
            if (const auto* status = std::get_if<grpc::Status>(&outcome)) {
                log::info(kTarget, "a queued envelope was not taken; it stays queued",
                          {{"code", std::to_string(static_cast<int>(status->error_code()))}});
                continue;
            }
            const auto& answer = std::get<RelayAnswer>(outcome);
            if (!answer.refused.empty()) {
                log::info(kTarget,
                          "a queued envelope was refused; it stays queued: " + answer.refused);
                continue;
            }
            if (auto dropped = ports_.store->drop_envelope(envelope.id); !dropped) {
                log::warn(kTarget, "a delivered envelope could not be dropped",
                          {{"error", domain::to_string(dropped.error())}});
            }
            ShareRefusals::lift(domain::Subject::device(envelope.from).to_text(), caller.text());
        }
    }
}

grpc::Status RelayService::complete_delivery(Call& call, const v1::CompleteDeliveryRequest& request,
                                             v1::CompleteDeliveryResponse&) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    // A refusal goes back to the sender as its status, and into the log for a queued envelope.
    if (auto refusal = oversized({{.name = "refused", .value = request.refused()}})) {
        return *refusal;
    }
    ports_.hub->complete(request.call_id(), *caller,
                         RelayAnswer{.refused = request.refused(), .stored = request.stored()});
    return grpc::Status::OK;
}

grpc::Status RelayService::complete_recall(Call& call, const v1::CompleteRecallRequest& request,
                                           v1::CompleteRecallResponse&) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    if (auto refusal = oversized({{.name = "refused", .value = request.refused()}})) {
        return *refusal;
    }
    ports_.hub->complete(
        request.call_id(), *caller,
        RelayAnswer{.refused = request.refused(), .returned_now = request.returned_now()});
    return grpc::Status::OK;
}

grpc::Status RelayService::deliver(Call& call, const v1::RelayDeliverRequest& request,
                                   v1::DeliverResponse& response) {
    auto route = routed_call(call, *ports_.relay, request.peer_id());
    if (!route) {
        return route.error();
    }
    const auto& caller = route->caller;
    const auto& target = route->target;
    if (!request.has_deliver()) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "this delivery carries no envelope");
    }
    if (auto refusal = envelope_fields(request.deliver())) {
        return *refusal;
    }
    const LargeMessageTurn turn(call, request.deliver().sealed().size());
    CallStop stop(call.context);
    auto outcome = answered(ports_.hub->deliver(target, caller, request.deliver(), stop.token()));
    const auto subject = domain::Subject::device(caller).to_text();
    const ShareRefusals::About about{
        .subject = subject, .method = kRelayDeliverPath, .recipient = target.text()};
    if (auto* answer = std::get_if<RelayAnswer>(&outcome)) {
        ShareRefusals::served(about);
        response.set_stored(answer->stored);
        return grpc::Status::OK;
    }
    if (auto* status = std::get_if<grpc::Status>(&outcome)) {
        return *status;
    }
    // Not there: the envelope waits on the server until the workstation next attaches.
    const auto& envelope = request.deliver();
    const auto& sealed = envelope.sealed();
    auto stored = ports_.relay->queue_envelope(
        caller, target, envelope.report_id(), envelope.handoff_number(), envelope.kind(),
        std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    if (!stored) {
        auto status = queue_error_status(stored.error(), target);
        if (refused_for_share(stored.error())) {
            // Its next deliveries to the same recipient are answered so at the gate for a
            // back-off, before their bodies.
            ShareRefusals::refused(about, status.error_message());
        }
        return status;
    }
    ShareRefusals::served(about);
    if (*stored) {
        wake_drain(target);
    }
    response.set_stored(*stored);
    return grpc::Status::OK;
}

grpc::Status RelayService::request_recall(Call& call, const v1::RelayRecallRequest& request,
                                          v1::RequestRecallResponse& response) {
    auto route = routed_call(call, *ports_.relay, request.peer_id());
    if (!route) {
        return route.error();
    }
    const auto& caller = route->caller;
    const auto& target = route->target;
    if (!request.has_recall()) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "this recall names no document");
    }
    CallStop stop(call.context);
    auto outcome = answered(ports_.hub->recall(target, caller, request.recall(), stop.token()));
    if (auto* answer = std::get_if<RelayAnswer>(&outcome)) {
        response.set_returned_now(answer->returned_now);
        return grpc::Status::OK;
    }
    if (auto* status = std::get_if<grpc::Status>(&outcome)) {
        return *status;
    }
    // A recall is a question for the holder now; it is never left waiting.
    return refused(grpc::StatusCode::UNAVAILABLE, "that workstation is not open to answer");
}

grpc::Status RelayService::unpair(Call& call, const v1::RelayUnpairRequest& request,
                                  v1::UnpairResponse&) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    if (request.peer_id().empty()) {
        return names_nobody();
    }
    const DeviceId target(request.peer_id());
    if (auto unpaired = ports_.relay->unpair(*caller, target); !unpaired) {
        return relay_status(unpaired.error());
    }
    CallStop stop(call.context);
    ports_.hub->notify_unpaired(target, *caller, stop.token());
    return grpc::Status::OK;
}

grpc::Status RelayService::ping(Call& call, const v1::RelayPingRequest& request,
                                v1::PingResponse& response) {
    auto route = routed_call(call, *ports_.relay, request.peer_id());
    if (!route) {
        return route.error();
    }
    const auto& target = route->target;
    if (!ports_.hub->is_attached(target)) {
        return not_attached();
    }
    auto device = ports_.devices->get(target);
    if (!device) {
        return relay_status(device.error());
    }
    response.set_name(*device ? (*device)->name : "");
    return grpc::Status::OK;
}

grpc::Status RelayService::put_audio(Call& call,
                                     grpc::ServerReaderInterface<v1::PutAudioRequest>& stream,
                                     v1::PutAudioResponse&) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    StallLimit idle(call.context, "no audio arrived", ports_.idle, ports_.slowest_link,
                    kLargestRequestBytes);
    v1::PutAudioRequest first;
    if (!stream.Read(&first)) {
        if (idle.expired()) {
            return idle.status();
        }
        return broken_message(stream).value_or(
            refused(grpc::StatusCode::INVALID_ARGUMENT, "this upload carried no take"));
    }
    auto target = route_check(*ports_.relay, *caller, first.peer_id());
    if (!target) {
        return target.error();
    }
    if (auto refusal =
            oversized({{.name = "report_id", .value = first.report_id(), .longest = kLongestKey},
                       {.name = "take_id", .value = first.take_id(), .longest = kLongestKey},
                       {.name = "digest", .value = first.digest(), .longest = kLongestKey}})) {
        return *refusal;
    }
    const app::TakeKey key{
        .report_id = first.report_id(), .take_id = first.take_id(), .digest = first.digest()};
    const std::uint64_t announced = first.total_bytes();
    auto room = ports_.relay->admit_take(*caller, announced, key);
    if (!room) {
        return relay_error_status(room.error());
    }
    // Only a take that was let in: a refused call moved nothing worth giving back.
    const GiveBackFreedBuffers give_back;
    auto upload = ports_.blobs->start_upload();
    if (!upload) {
        return relay_status(upload.error());
    }
    // Whatever ends the call takes its upload file with it, unless the take was kept (then the
    // file is the take's now and no upload is left). The room goes back first: a client told that
    // its upload ended may send the take again at once, and once the file is gone, the room for
    // it is there.
    struct Discard {
        app::RelayAudioBlobs& blobs;
        const std::string& upload;
        std::optional<app::TakeReservation> room;
        ~Discard() {
            room.reset();
            blobs.discard_upload(upload);
        }
    } discard{.blobs = *ports_.blobs, .upload = *upload, .room = std::move(*room)};

    std::uint64_t arrived = 0;
    v1::PutAudioRequest message = std::move(first);
    do {
        // Counted as it arrives: a take is never kept longer or shorter than it said it was.
        const auto& sealed = message.sealed();
        const LargeMessageTurn turn(call, sealed.size());
        if (sealed.size() > announced - arrived) {
            return refused(grpc::StatusCode::INVALID_ARGUMENT,
                           "this upload carried more than it announced");
        }
        if (!sealed.empty()) {
            if (auto counted = discard.room->arrive(sealed.size()); !counted) {
                return relay_error_status(counted.error());
            }
            auto written = ports_.blobs->append_upload(
                *upload,
                std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
            if (!written) {
                return relay_status(written.error());
            }
        }
        arrived += sealed.size();
        idle.moved(std::min<std::uint64_t>(kLargestRequestBytes, announced - arrived));
    } while (stream.Read(&message));
    if (!idle.finish()) {
        return idle.status();
    }
    if (auto broken = broken_message(stream)) {
        return *broken;
    }
    if (call.context.IsCancelled()) {
        return refused(grpc::StatusCode::CANCELLED, "the upload was cancelled");
    }
    if (arrived < announced) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "this upload ended before its take did");
    }
    auto kept = ports_.relay->keep_take(*caller, *target, key, announced, *upload);
    if (!kept) {
        return relay_status(kept.error());
    }
    if (!*kept) {
        return refused(grpc::StatusCode::ALREADY_EXISTS,
                       "another workstation already left that take here");
    }
    log::info(kTarget, "a take was left for another workstation",
              {{"bytes", std::to_string(announced)}});
    return grpc::Status::OK;
}

grpc::Status RelayService::get_audio(Call& call, const v1::GetAudioRequest& request,
                                     grpc::ServerWriterInterface<v1::SealedChunk>& stream) {
    auto route = routed_call(call, *ports_.relay, request.peer_id());
    if (!route) {
        return route.error();
    }
    // Opened once: a take sent again meanwhile goes to a new file, and this fetch goes on
    // serving the one it opened, no further than the length its row recorded.
    auto take = ports_.relay->open_take(route->target, route->caller,
                                        app::TakeKey{.report_id = request.report_id(),
                                                     .take_id = request.take_id(),
                                                     .digest = request.digest()});
    if (!take) {
        return relay_status(take.error());
    }
    if (!*take) {
        return take_not_here();
    }
    auto& file = *(*take)->file;
    const std::uint64_t total = (*take)->row.bytes;
    const GiveBackFreedBuffers give_back;
    // A reader that takes nothing would hold this thread and the open file for good.
    StallLimit idle(call.context, "the take was not read", ports_.idle, ports_.slowest_link,
                    kChunkBytes);
    v1::SealedChunk chunk;
    std::uint64_t sent = 0;
    while (sent < total && !call.context.IsCancelled()) {
        // Read straight into the message, which keeps its buffer from one chunk to the next.
        auto& data = *chunk.mutable_data();
        data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, total - sent)));
        auto got = file.read(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
        if (!got) {
            return relay_status(got.error());
        }
        if (*got == 0) {
            return refused(grpc::StatusCode::UNAVAILABLE, "that take's file ended early");
        }
        data.resize(*got);
        chunk.set_total_bytes(sent == 0 ? total : 0);
        sent += *got;
        if (!stream.Write(chunk)) {
            break;
        }
        idle.moved(kChunkBytes);
    }
    if (!idle.finish()) {
        return idle.status();
    }
    return grpc::Status::OK;
}

grpc::Status RelayService::audio_held(Call& call, const v1::AudioHeldRequest& request,
                                      grpc::ServerWriterInterface<v1::HeldTake>& stream) {
    auto route = routed_call(call, *ports_.relay, request.peer_id());
    if (!route) {
        return route.error();
    }
    const auto& caller = route->caller;
    const auto& other = route->target;
    // A page at a time: takes of no audio cost little room each, so a pair may hold many.
    for (std::int64_t after = 0;;) {
        auto takes = ports_.store->audio_between(caller, other, after, kListedTakes);
        if (!takes) {
            return relay_status(takes.error());
        }
        for (const auto& listed : *takes) {
            v1::HeldTake row;
            row.set_report_id(listed.take.report_id);
            row.set_take_id(listed.take.take_id);
            row.set_digest(listed.take.digest);
            if (!stream.Write(row)) {
                return grpc::Status::OK;
            }
        }
        if (takes->size() < kListedTakes) {
            return grpc::Status::OK;
        }
        after = takes->back().id;
    }
}

grpc::Status RelayService::directory(Call& call, const v1::DirectoryRequest&,
                                     grpc::ServerWriterInterface<v1::DirectoryEvent>& stream) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    auto devices = ports_.devices->list();
    if (!devices) {
        return relay_status(devices.error());
    }
    auto partners = ports_.store->partners(*caller);
    if (!partners) {
        return relay_status(partners.error());
    }
    const auto offers = ports_.hub->offering();
    for (const auto& device : *devices) {
        if (device.id == *caller || device.status != domain::DeviceStatus::Active) {
            continue;
        }
        v1::DirectoryEvent row;
        row.set_peer_id(device.id.text());
        row.set_name(device.name);
        row.set_present(ports_.hub->is_attached(device.id));
        if (auto offer =
                std::ranges::find(offers, device.id, &std::pair<DeviceId, std::string>::first);
            offer != offers.end()) {
            row.set_window_id(offer->second);
        }
        row.set_paired(std::ranges::find(*partners, device.id) != partners->end());
        row.set_listed(true);
        if (!stream.Write(row)) {
            break;
        }
    }
    return grpc::Status::OK;
}

grpc::Status RelayService::offer(
    Call& call, grpc::ServerReaderWriterInterface<v1::OfferEvent, v1::OfferRequest>& stream) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    v1::OfferRequest request;
    if (!stream.Read(&request)) {
        return broken_message(stream).value_or(refused(
            grpc::StatusCode::INVALID_ARGUMENT, "a pairing offer has to open a window first"));
    }
    if (!request.has_open()) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT,
                       "a pairing offer has to open a window first");
    }
    const auto& open = request.open();
    if (open.window_id().empty()) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "this window has no identifier");
    }
    // Held while the offer is open and listed to every other workstation of the practice.
    if (auto refusal = oversized({{.name = "window_id", .value = open.window_id()}})) {
        return *refusal;
    }
    const auto lifetime =
        std::chrono::seconds(std::clamp<std::uint32_t>(open.ttl_seconds(), 10, 600));
    // As a sharing workstation's own window: a handful of guesses at the code, whatever is asked.
    const auto attempts = std::clamp<std::uint32_t>(open.max_attempts(), 1, app::kMostAttempts);
    auto offer = ports_.hub->open_offer(*caller, open.window_id(), lifetime, attempts);
    CallStop stop(call.context);
    QueueWriter<OfferItem> writer(std::move(offer.inbox), call.context, stop.token(),
                                  [&stream](OfferItem item) {
                                      // The hub puts only steps on an offer queue.
                                      auto* event = std::get_if<v1::OfferEvent>(&item);
                                      return event != nullptr && stream.Write(*event);
                                  });
    while (stream.Read(&request)) {
        if (request.has_event()) {
            if (ports_.hub->answer_joiner(*caller, request.event())) {
                break;
            }
            continue;
        }
        if (request.has_refused()) {
            // The joiner learns its proof failed from an empty event before its stream ends.
            (void)ports_.hub->answer_joiner(*caller, v1::PairEvent());
            if (ports_.hub->refuse(*caller).exhausted) {
                break;
            }
            continue;
        }
        break;
    }
    writer.reads_done();
    // Only this call's own offer: a newer one of the same workstation stays open.
    ports_.hub->close_offer(*caller, offer.serial);
    writer.finish();
    return grpc::Status::OK;
}

grpc::Status RelayService::join(
    Call& call, grpc::ServerReaderWriterInterface<v1::PairEvent, v1::JoinRequest>& stream) {
    auto caller = caller_device(call);
    if (!caller) {
        return caller.error();
    }
    v1::JoinRequest request;
    if (!stream.Read(&request)) {
        return broken_message(stream).value_or(
            refused(grpc::StatusCode::INVALID_ARGUMENT, "this pairing said nothing"));
    }
    if (request.peer_id().empty()) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "this pairing names no workstation");
    }
    const DeviceId target(request.peer_id());
    if (target == *caller) {
        return refused(grpc::StatusCode::INVALID_ARGUMENT, "a workstation cannot pair with itself");
    }
    auto queue = RelayHub::make_join_queue();
    HubInbox<JoinItem> inbox(queue);
    if (auto refusal = ports_.hub->join_offer(target, *caller, queue)) {
        return *refusal;
    }
    // A confirm in the first message is handed on but pairs nobody: no proof was accepted yet.
    if (request.has_step()) {
        if (auto refusal = ports_.hub->forward_to_offerer(target, request.step())) {
            return *refusal;
        }
    }
    CallStop stop(call.context);
    QueueWriter<JoinItem> writer(std::move(inbox), call.context, stop.token(),
                                 [&stream](JoinItem item) {
                                     if (auto* event = std::get_if<v1::PairEvent>(&item)) {
                                         return stream.Write(*event);
                                     }
                                     return false;
                                 });
    while (stream.Read(&request)) {
        if (!request.has_step()) {
            continue;
        }
        const bool confirm = request.step().has_confirm();
        if (ports_.hub->forward_to_offerer(target, request.step(), stop.token())) {
            break;
        }
        // A pair is made only by the confirm of a joiner the offering workstation accepted.
        if (confirm && ports_.hub->accepted_joiner(target, *caller)) {
            if (auto paired = ports_.store->pair(*caller, target); !paired) {
                log::warn(kTarget, "a pairing could not be recorded",
                          {{"error", domain::to_string(paired.error())}});
            }
        }
    }
    // A message that broke the stream ends the call now, with its own status; otherwise the
    // joiner hears the rest of the exchange until the offer lets it go.
    if (auto broken = broken_message(stream)) {
        stop.request_stop();
        writer.finish();
        return *broken;
    }
    writer.finish();
    return grpc::Status::OK;
}

}  // namespace velmarin::services

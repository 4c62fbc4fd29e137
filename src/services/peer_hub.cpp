/*
 * Carries paired peers' calls to the local client and brings its answers back. call and open_audio
 * register an entry under the call id and then queue the event on the current Inbound stream; the
 * client's side finds the entry again by that id. Whoever removes an entry under the lock decides
 * how its call ends, and the entry's sender is used or dropped after the lock is released. Entries
 * carry the serial of their Inbound stream, so the end of one stream leaves the calls sent on
 * another alone.
 */
#include "services/peer_hub.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace velmarin::services {

namespace {

constexpr std::string_view kLock = "the peer hub";
constexpr std::string_view kFaultLock = "an audio route's fault";

// Makes a missing part fail at construction; window(), peers() and announcement() dereference
// their pointers without a check.
template <typename T>
std::shared_ptr<T> part(std::shared_ptr<T> p) {
    if (!p) {
        throw std::invalid_argument("the peer hub needs all of its parts");
    }
    return p;
}

grpc::Status not_answered() {
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "this workstation did not answer in time"};
}

}  // namespace

grpc::Status not_open_to_documents() {
    return {grpc::StatusCode::UNAVAILABLE, "this workstation is not open to take a document"};
}

// Why a route ended before its take did; set before its senders go, read before every item.
struct AudioStream::Fault {
    // Kept beside the item queue rather than in it, so a failure can be recorded even when the
    // queue is full.
    app::Guarded<std::optional<grpc::Status>> status;
};

AudioStream::AudioStream(PeerHub& hub, std::string call_id, app::ChannelReceiver<AudioItem> items,
                         std::shared_ptr<Fault> fault)
    : hub_(&hub),
      call_id_(std::move(call_id)),
      items_(std::move(items)),
      fault_(std::move(fault)),
      deadline_(std::chrono::steady_clock::now() + hub.answer_time_) {}

// A null hub_ marks the emptied source, whose destructor then leaves the route alone. open_audio
// depends on this: its local stream is moved into the returned value and then destroyed, which
// would otherwise try to remove a route still in use.
AudioStream::AudioStream(AudioStream&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      call_id_(std::move(other.call_id_)),
      items_(std::move(other.items_)),
      fault_(std::move(other.fault_)),
      deadline_(other.deadline_),
      waiting_(std::move(other.waiting_)) {}

// Passing the fault limits the removal to this stream's own route; a later route registered under
// the same call id stays.
AudioStream::~AudioStream() {
    if (hub_ != nullptr) {
        (void)hub_->take_route(call_id_, fault_.get());
    }
}

std::variant<v1::AudioChunkOut, grpc::Status> AudioStream::next(std::stop_token stop) {
    const auto fault = [this] { return *app::lock_or_recover(fault_->status, kFaultLock); };
    while (true) {
        // Read before the queue, so a failure ends the stream at once and chunks still queued are
        // not delivered.
        if (auto failure = fault()) {
            return *failure;
        }
        if (auto item = items_.receive_until(deadline_, stop)) {
            // Each item moves the deadline on from the moment it is taken here. With an answer
            // time of 120 seconds, an event queued at 0 gives a deadline of 120; a first chunk
            // taken at 100 moves it to 220.
            deadline_ = std::chrono::steady_clock::now() + hub_->answer_time_;
            return std::visit(
                [](auto&& value) -> std::variant<v1::AudioChunkOut, grpc::Status> {
                    return std::move(value);
                },
                std::move(*item));
        }
        // Read again because the wait may have ended through a failure set meanwhile. Without
        // this, a broken take whose senders are gone would reach the check below and be reported
        // as OK.
        if (auto failure = fault()) {
            return *failure;
        }
        if (stop.stop_requested()) {
            return not_open_to_documents();
        }
        // No fault and no sender left means the take was ended in good order. If none of these
        // checks holds, the loop waits again.
        if (items_.senders_gone()) {
            return grpc::Status::OK;
        }
        if (std::chrono::steady_clock::now() >= deadline_) {
            // Whatever the client pushes for this call from now on goes nowhere.
            (void)hub_->take_route(call_id_, fault_.get());
            return not_answered();
        }
    }
}

InboundInbox::InboundInbox(PeerHub& hub, app::ChannelReceiver<v1::InboundEvent> events,
                           std::uint64_t serial)
    : hub_(&hub), events_(std::move(events)), serial_(serial) {}

InboundInbox::InboundInbox(InboundInbox&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      events_(std::move(other.events_)),
      serial_(other.serial_) {}

InboundInbox::~InboundInbox() {
    // A moved-from inbox has no stream to end; the one holding hub_ does it, once.
    if (hub_ == nullptr) {
        return;
    }
    // Closed first: a call whose send comes after this finds the stream gone by itself.
    { auto gone = std::move(events_); }
    hub_->inbound_ended(serial_);
}

PeerHub::PeerHub(std::shared_ptr<app::PairingWindow> window,
                 std::shared_ptr<app::PairedPeers> peers,
                 std::shared_ptr<app::PeerAnnouncement> announcement,
                 std::chrono::milliseconds answer_time)
    : window_(part(std::move(window))),
      peers_(part(std::move(peers))),
      announcement_(part(std::move(announcement))),
      answer_time_(answer_time) {}

void PeerHub::set_identity(SharingIdentity identity) {
    lock_or_recover(state_, kLock)->identity = std::move(identity);
}

// Returns a copy, which stays usable after disable has cleared the original.
std::optional<SharingIdentity> PeerHub::identity() {
    return lock_or_recover(state_, kLock)->identity;
}

void PeerHub::disable() {
    // With the window closed first, a Pair exchange still under way can no longer report its peer
    // while the rest is being cleared.
    window_->close(app::CloseReason::Closed);
    peers_->replace({});
    announcement_->withdraw_announcement();
    std::map<std::string, Pending> pending;
    std::map<std::string, Route> routes;
    {
        auto state = lock_or_recover(state_, kLock);
        state->identity.reset();
        // Emptied by exchange, so the senders are destroyed after the lock is released. A Pending
        // dropped without an answer makes the receive in call return empty, which becomes
        // UNAVAILABLE there.
        pending = std::exchange(state->pending, {});
        routes = std::exchange(state->audio_routes, {});
    }
    // Outside the lock: every waiting call learns that no answer will come.
    pending.clear();
    // Routes the client has begun to push are failed as well, unlike in inbound_ended.
    for (auto& [id, route] : routes) {
        fail_route(std::move(route), not_open_to_documents());
    }
}

InboundInbox PeerHub::attach_inbound() {
    auto [sender, receiver] = app::channel<v1::InboundEvent>(kInboundQueue);
    // Outlives the locked block, so the earlier stream's sender is dropped without the lock held.
    std::optional<app::ChannelSender<v1::InboundEvent>> earlier;
    std::uint64_t serial = 0;
    {
        auto state = lock_or_recover(state_, kLock);
        earlier = std::exchange(state->inbound, std::move(sender));
        // Sender and serial change under one lock, so a call reads a pair that belongs together.
        // Serials only grow: the first stream gets 1, the next 2, and a late inbound_ended(1) does
        // not detach stream 2.
        serial = state->inbound_serial = ++state->inbounds;
    }
    return InboundInbox(*this, std::move(receiver), serial);
}

void PeerHub::inbound_ended(std::uint64_t serial) {
    std::vector<Pending> ended;
    std::vector<Route> cut;
    {
        auto state = lock_or_recover(state_, kLock);
        // A newer stream keeps its own place.
        if (state->inbound_serial == serial) {
            state->inbound.reset();
        }
        // Entries are picked by serial: when stream 1 ends after stream 2 took its place, the
        // calls sent on 2 go on waiting.
        for (auto waiting = state->pending.begin(); waiting != state->pending.end();) {
            if (waiting->second.inbound != serial) {
                ++waiting;
                continue;
            }
            ended.push_back(std::move(waiting->second));
            waiting = state->pending.erase(waiting);
        }
        // A take the client has begun to push is its PushAudio's to finish or to break.
        for (auto route = state->audio_routes.begin(); route != state->audio_routes.end();) {
            if (route->second.inbound != serial || route->second.pushed) {
                ++route;
                continue;
            }
            cut.push_back(std::move(route->second));
            route = state->audio_routes.erase(route);
        }
    }
    // Outside the lock: each waiting call learns that no answer will come.
    ended.clear();
    for (auto& route : cut) {
        fail_route(std::move(route), not_open_to_documents());
    }
}

// Shares its counter with peer_left, so a forwarded call and an unpaired notice do not get the
// same id.
std::string PeerHub::next_call_id() {
    auto state = lock_or_recover(state_, kLock);
    return "c" + std::to_string(++state->calls);
}

std::optional<app::ChannelSender<v1::InboundEvent>> PeerHub::inbound_sender() {
    auto state = lock_or_recover(state_, kLock);
    return state->inbound;
}

// The caller holds the lock and passes the state in. The returned Held gives the place back when
// it goes.
std::expected<CallLimits::Held, grpc::Status> PeerHub::wait_place(State& state,
                                                                  const std::string& peer_id) {
    auto place = state.waiting.try_emplace(peer_id, 0).first;
    // A stored count is at least 1, as a new entry is raised from 0 at once and erased when it
    // falls back to 0. With a limit of 4, a peer's fifth call finds 4 and is refused without
    // changing the count.
    if (place->second >= kWaitingPerPeer) {
        return std::unexpected(grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            "this workstation already has " + std::to_string(kWaitingPerPeer) +
                " calls of yours waiting for its user's answer, as many as it takes from one "
                "workstation; try again once one has been answered"));
    }
    ++place->second;
    // Map nodes stay where they are while others come and go.
    return CallLimits::Held([this, place] {
        // Takes the lock itself, so a Held has to be let go outside a locked block.
        auto state = lock_or_recover(state_, kLock);
        // The node goes with the last place, when no other Held still has an iterator to it.
        if (--place->second == 0) {
            state->waiting.erase(place);
        }
    });
}

// Blocks until the client answers, the time runs out or `stop` is requested. The registration
// comes before the send, since the client may answer as soon as the event is queued and complete
// would otherwise find nobody waiting.
std::expected<PeerAnswer, grpc::Status> PeerHub::call(v1::InboundEvent event,
                                                      std::stop_token stop) {
    auto [slot, answer] = app::one_shot<PeerAnswer>();
    const std::string call_id = event.call_id();
    std::optional<app::ChannelSender<v1::InboundEvent>> inbound;
    std::optional<Pending> replaced;
    // Declared outside the locked block because releasing it takes the same lock.
    CallLimits::Held waiting;
    {
        auto state = lock_or_recover(state_, kLock);
        if (!state->inbound) {
            return std::unexpected(not_open_to_documents());
        }
        auto place = wait_place(*state, event.peer_id());
        if (!place) {
            return std::unexpected(place.error());
        }
        waiting = std::move(*place);
        inbound = state->inbound;
        Pending pending{.answer = std::move(slot), .inbound = state->inbound_serial};
        if (auto found = state->pending.find(call_id); found != state->pending.end()) {
            replaced.emplace(std::exchange(found->second, std::move(pending)));
        } else {
            state->pending.emplace(call_id, std::move(pending));
        }
    }
    replaced.reset();
    // On every way out the registration goes, so a call whose peer left leaves nothing behind.
    // True when it was still there: no answer had been taken for it.
    const auto forget = [this, &call_id] {
        // Declared before the lock, so it is destroyed after it: the sender inside is dropped once
        // the lock is free.
        std::optional<Pending> gone;
        auto state = lock_or_recover(state_, kLock);
        auto found = state->pending.find(call_id);
        if (found == state->pending.end()) {
            return false;
        }
        gone.emplace(std::move(found->second));
        state->pending.erase(found);
        return true;
    };
    // The call holds on to its stream while it waits: a stream replaced meanwhile stays open
    // for the answers of the calls sent on it, and ends (answering them) once its client goes.
    if (!inbound->send(std::move(event), stop)) {
        forget();
        return std::unexpected(not_open_to_documents());
    }
    // The answer time counts from the moment the event is queued.
    if (auto got = answer.receive_for(answer_time_, stop)) {
        return std::move(*got);
    }
    // The removal settles the race between a late answer and the timeout. If the entry was still
    // there, a later complete finds nothing and its answer is dropped. If it was gone, another
    // path such as complete took it and is about to send or drop the sender, so the receive below
    // has no time limit.
    if (forget()) {
        return std::unexpected(stop.stop_requested() ? not_open_to_documents() : not_answered());
    }
    // Taken off the list just now: the answer is on its way, unless the stream it went out on
    // ended or sharing went off.
    if (auto got = answer.receive()) {
        return std::move(*got);
    }
    return std::unexpected(not_open_to_documents());
}

// Removing the entry under the lock lets a registration be answered once; a second or late answer
// under the same id finds nothing.
void PeerHub::complete(const std::string& call_id, PeerAnswer answer) {
    std::optional<Pending> waiter;
    {
        auto state = lock_or_recover(state_, kLock);
        auto found = state->pending.find(call_id);
        if (found == state->pending.end()) {
            return;
        }
        waiter.emplace(std::move(found->second));
        state->pending.erase(found);
    }
    waiter->answer.send(std::move(answer));
}

// Returns as soon as the event is queued, without waiting for the client; the waiting happens in
// AudioStream::next. The peer's waiting place moves into the stream and is held until that is
// dropped.
std::expected<AudioStream, grpc::Status> PeerHub::open_audio(v1::InboundEvent event,
                                                             std::stop_token stop) {
    auto [sender, receiver] = app::channel<AudioItem>(kAudioRoute);
    auto fault = std::make_shared<AudioStream::Fault>();
    const std::string call_id = event.call_id();
    std::optional<app::ChannelSender<v1::InboundEvent>> inbound;
    std::optional<Route> replaced;
    CallLimits::Held waiting;
    {
        auto state = lock_or_recover(state_, kLock);
        if (!state->inbound) {
            return std::unexpected(not_open_to_documents());
        }
        auto place = wait_place(*state, event.peer_id());
        if (!place) {
            return std::unexpected(place.error());
        }
        waiting = std::move(*place);
        inbound = state->inbound;
        Route route{.sender = std::move(sender), .fault = fault, .inbound = state->inbound_serial};
        if (auto found = state->audio_routes.find(call_id); found != state->audio_routes.end()) {
            replaced.emplace(std::exchange(found->second, std::move(route)));
        } else {
            state->audio_routes.emplace(call_id, std::move(route));
        }
    }
    replaced.reset();
    // Built before the send, so that if the send fails its destructor removes the route and gives
    // the waiting place back.
    AudioStream stream(*this, call_id, std::move(receiver), std::move(fault));
    stream.waiting_ = std::move(waiting);
    if (!inbound->send(std::move(event), stop)) {
        return std::unexpected(not_open_to_documents());
    }
    // The answer time of the first item counts from here, when the event is queued.
    stream.deadline_ = std::chrono::steady_clock::now() + answer_time_;
    return stream;
}

std::optional<app::ChannelSender<AudioItem>> PeerHub::audio_route(const std::string& call_id) {
    auto state = lock_or_recover(state_, kLock);
    auto found = state->audio_routes.find(call_id);
    if (found == state->audio_routes.end()) {
        return std::nullopt;
    }
    // From here inbound_ended passes over the route, so a take being pushed survives the end of
    // the Inbound stream its request went out on.
    found->second.pushed = true;
    // Hands out a copy of the sender. The channel therefore stays open after end_audio until the
    // caller drops its copy too, and only then can the stream end with OK.
    return found->second.sender;
}

// Without a fault, whichever route stands under the id is taken; with one, a route belonging to
// another stream is left. The route is returned so that its sender is dropped by the caller, after
// the lock.
std::optional<PeerHub::Route> PeerHub::take_route(const std::string& call_id,
                                                  const AudioStream::Fault* fault) {
    auto state = lock_or_recover(state_, kLock);
    auto found = state->audio_routes.find(call_id);
    if (found == state->audio_routes.end() ||
        (fault != nullptr && found->second.fault.get() != fault)) {
        return std::nullopt;
    }
    Route route = std::move(found->second);
    state->audio_routes.erase(found);
    return route;
}

void PeerHub::end_audio(const std::string& call_id) {
    (void)take_route(call_id);
}

// The fault is set before the wake-up because try_send can fail on a full queue. With 8 unread
// chunks the status finds no room, but the reader still meets the fault at its next call.
void PeerHub::fail_route(Route route, const grpc::Status& failure) {
    *app::lock_or_recover(route.fault->status, kFaultLock) = failure;
    // Wakes a stream waiting on an empty route; one with items in hand sees the fault next.
    (void)route.sender.try_send(failure);
}

void PeerHub::fail_audio(const std::string& call_id, grpc::Status failure) {
    if (auto route = take_route(call_id)) {
        fail_route(std::move(*route), failure);
    }
}

// Registers no answer and takes no waiting place, so the limit per peer does not hold the notice
// back.
void PeerHub::peer_left(const std::string& peer_id, std::stop_token stop) {
    std::optional<app::ChannelSender<v1::InboundEvent>> inbound;
    v1::InboundEvent event;
    {
        auto state = lock_or_recover(state_, kLock);
        if (!state->inbound) {
            return;
        }
        inbound = state->inbound;
        // Counts directly instead of calling next_call_id, which would take the lock this block
        // already holds.
        event.set_call_id("c" + std::to_string(++state->calls));
    }
    event.set_peer_id(peer_id);
    event.mutable_unpaired();
    // Nobody answers this one; a stream that has gone is no error.
    (void)inbound->send(std::move(event), std::move(stop));
}

// Counts both maps under one lock; waiting places and unpaired notices are not included.
std::size_t PeerHub::registered() {
    auto state = lock_or_recover(state_, kLock);
    return state->pending.size() + state->audio_routes.size();
}

}  // namespace velmarin::services

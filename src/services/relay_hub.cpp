/*
 * Routes events to a workstation's attach stream, matches completions to the calls that wait for
 * them, and keeps the pairing offers with their queues. A call enters `pending` and picks its
 * queue under the one lock; waiting and answering come after the lock is let go. `attach` hands
 * out an inbox whose end runs `detach`, which settles the calls left on that stream, while
 * `complete` settles one by its id. Whoever takes an entry out of `pending` owns its sender, so no
 * two parties answer one call. Serials tell an attach or offer from a later one of the same
 * workstation.
 */
#include "services/relay_hub.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "services/connection_peers.hpp"

namespace velmarin::services {

namespace {

constexpr std::string_view kLock = "the relay hub";

grpc::Status not_answered() {
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "that workstation did not answer in time"};
}
grpc::Status stopped_answering() {
    return {grpc::StatusCode::UNAVAILABLE, "that workstation stopped answering part way through"};
}
grpc::Status already_pairing() {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "that workstation is already pairing with somebody"};
}
grpc::Status caller_left() {
    return {grpc::StatusCode::CANCELLED, "the call was cancelled"};
}
grpc::Status not_newest() {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "this workstation has signed in again since; only its newest sign-in may attach"};
}

// Whether `newest` is a later token than `mine`, past the moment two readings of one differ by.
bool later_token(std::chrono::steady_clock::time_point newest,
                 std::chrono::steady_clock::time_point mine) {
    // The first comparison also covers a `mine` without an end: nothing is greater than
    // time_point::max(), so such a token is never the older one.
    return newest > mine && newest - mine > app::kTokensAsNew;
}

std::chrono::steady_clock::time_point until(const app::TokenStanding& stands) {
    // An empty standing never ends. Reading it as the greatest time point lets it go through the
    // same comparisons as any other.
    return stands ? stands() : std::chrono::steady_clock::time_point::max();
}

// Removes the waiting call on every way out of `call`, so an abandoned call leaves nothing.
class PendingEntry {
  public:
    PendingEntry(std::function<void()> forget) : forget_(std::move(forget)) {}
    // Copying is barred because each copy would run `forget_`, the first of them while the call
    // may still be waiting.
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() { forget_(); }

  private:
    std::function<void()> forget_;
};

}  // namespace

grpc::Status RelayHub::not_offering() {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "that workstation is not offering to pair right now"};
}

JoinQueue RelayHub::make_join_queue() {
    return std::make_shared<app::BoundedQueue<JoinItem>>(kOfferQueue);
}

RelayHub::RelayHub(std::shared_ptr<const HubClock> clock, std::chrono::milliseconds answer_time,
                   NewestToken newest)
    : clock_(std::move(clock)), answer_time_(answer_time), newest_(std::move(newest)) {
    if (!newest_) {
        // Without a source of its own the hub asks ConnectionPeers, under the text form of the
        // device's subject.
        newest_ = [](const domain::DeviceId& device) {
            return ConnectionPeers::newest(domain::Subject::device(device).to_text());
        };
    }
}

AttachInbox::AttachInbox(RelayHub& hub, domain::DeviceId device,
                         std::shared_ptr<app::BoundedQueue<v1::InboundEvent>> queue,
                         std::uint64_t serial, std::shared_ptr<std::atomic<AttachEnding>> ending,
                         app::TokenStanding stands)
    : hub_(&hub),
      device_(std::move(device)),
      queue_(std::move(queue)),
      serial_(serial),
      ending_(std::move(ending)),
      stands_(std::move(stands)) {}

AttachInbox::AttachInbox(AttachInbox&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      device_(std::move(other.device_)),
      queue_(std::move(other.queue_)),
      serial_(other.serial_),
      ending_(std::move(other.ending_)),
      stands_(std::move(other.stands_)) {}

std::optional<v1::InboundEvent> AttachInbox::next(std::stop_token stop) {
    while (true) {
        // Asked anew on each turn, so a renewal carries the wait along. With a token that stands
        // until 10 s and is renewed to 70 s meanwhile, pop_until gives up at 10 s, this line then
        // reads 70 s, and the wait goes on.
        const auto stands_until = until(stands_);
        if (stands_until == std::chrono::steady_clock::time_point::max()) {
            return queue_->pop(std::move(stop));
        }
        // Checked before the pop, so events still queued when the token has ended are not handed
        // out; `detach` answers their calls Unreachable.
        if (stands_until <= hub_->clock_->now()) {
            auto open = AttachEnding::Open;
            // Set only from Open, so a reason the hub has already given is kept.
            ending_->compare_exchange_strong(open, AttachEnding::TokenEnded);
            return std::nullopt;
        }
        if (auto event = queue_->pop_until(stands_until, stop)) {
            return event;
        }
        // Without a stop or a closed queue, the empty pop came from the deadline, and the token is
        // asked again.
        if (stop.stop_requested() || queue_->closed()) {
            return std::nullopt;
        }
    }
}

void AttachInbox::end(std::optional<std::string> unsent) {
    // Taking `hub_` out first makes a second call do nothing, such as the destructor's after an
    // explicit `end`. The pointer is a plain one, so the hub has to outlive its inboxes.
    if (auto* hub = std::exchange(hub_, nullptr)) {
        hub->detach(device_, serial_, queue_, unsent);
    }
}

std::optional<AttachEnding> RelayHub::not_owner(const domain::DeviceId& device,
                                                const Attached& attached,
                                                Clock::time_point now) const {
    const auto stands_until = until(attached.stands);
    // An end equal to `now` counts as ended, the same limit AttachInbox::next goes by. This check
    // comes first, so an attach that is both ended and outdated is reported as TokenEnded.
    if (stands_until <= now) {
        return AttachEnding::TokenEnded;
    }
    if (const auto newest = newest_ ? newest_(device) : std::nullopt;
        newest && later_token(*newest, stands_until)) {
        return AttachEnding::NotNewest;
    }
    return std::nullopt;
}

std::vector<app::OneShotSender<CallOutcome>> RelayHub::retire(
    State& state, std::map<domain::DeviceId, Attached>::iterator slot, AttachEnding why,
    const InboundQueue& successor) {
    std::vector<app::OneShotSender<CallOutcome>> unsent;
    auto& attached = slot->second;
    // Told before the queue closes, so that its stream reads why once it finds the queue ended.
    auto open = AttachEnding::Open;
    attached.ending->compare_exchange_strong(open, why);
    // Closed and emptied in one step, so that nothing more goes out on the stream and nothing
    // routed meanwhile lands there.
    attached.queue->close();
    // A drained event goes one of three ways. A call still pending on this attach hands back its
    // sender, an unpaired notice moves to the successor if there is one, and the rest is dropped,
    // such as a call whose caller has given up.
    while (auto event = attached.queue->try_pop()) {
        auto waiting = state.pending.find(event->call_id());
        if (waiting != state.pending.end() && waiting->second.attach == attached.serial) {
            unsent.push_back(std::move(waiting->second.answer));
            state.pending.erase(waiting);
        } else if (event->has_unpaired() && successor) {
            // The fresh queue holds at most what the older one held.
            (void)successor->try_push(std::move(*event));
        }
    }
    // Calls that already went out on the stream stay in `pending`: `complete` can still answer
    // them, and `detach` settles what is left when the stream ends. `slot` and `attached` are not
    // valid past this line.
    state.attached.erase(slot);
    return unsent;
}

RelayHub::Attached* RelayHub::owned_attach(State& state, const domain::DeviceId& device,
                                           std::vector<app::OneShotSender<CallOutcome>>& unsent) {
    auto found = state.attached.find(device);
    if (found == state.attached.end()) {
        return nullptr;
    }
    if (const auto why = not_owner(device, found->second, clock_->now())) {
        for (auto& answer : retire(state, found, *why)) {
            unsent.push_back(std::move(answer));
        }
        return nullptr;
    }
    // Points into the map, so it may be used only while the caller holds the lock.
    return &found->second;
}

std::expected<AttachInbox, grpc::Status> RelayHub::attach(const domain::DeviceId& device,
                                                          app::TokenStanding stands) {
    auto queue = std::make_shared<app::BoundedQueue<v1::InboundEvent>>(kAttachQueue);
    auto ending = std::make_shared<std::atomic<AttachEnding>>(AttachEnding::Open);
    std::vector<app::OneShotSender<CallOutcome>> unsent;
    std::uint64_t serial = 0;
    {
        auto state = app::lock_or_recover(state_, kLock);
        const auto now = clock_->now();
        // The newest token of the workstation: the front end's answer, and the standing attach's
        // own (a call that did not come through the front end is known by its attach alone).
        auto newest = newest_ ? newest_(device) : std::nullopt;
        const auto earlier = state->attached.find(device);
        // An earlier attach that is no longer its workstation's has no say in what the newest
        // token is, though it is still retired below.
        if (earlier != state->attached.end() && !not_owner(device, earlier->second, now)) {
            const auto held = until(earlier->second.stands);
            newest = newest ? std::max(*newest, held) : held;
        }
        if (newest && later_token(*newest, until(stands))) {
            // Refused before anything has changed: the earlier attach keeps its stream, and no
            // serial is used up.
            return std::unexpected(not_newest());
        }
        serial = ++state->attaches;
        if (earlier != state->attached.end()) {
            // The new queue is not in the map yet, so notices moved into it come ahead of anything
            // routed there later. The reason given is Replaced even if the older token has run
            // out, unless its stream has already noted TokenEnded.
            unsent = retire(*state, earlier, AttachEnding::Replaced, queue);
        }
        // emplace leaves an existing key as it is, so the erase in `retire` has to come first.
        state->attached.emplace(
            device, Attached{.queue = queue, .serial = serial, .ending = ending, .stands = stands});
    }
    // Sent after the lock is let go, because a caller that wakes goes back for the same lock in
    // forget_pending.
    for (auto& answer : unsent) {
        answer.send(Unreachable{});
    }
    return AttachInbox(*this, device, std::move(queue), serial, std::move(ending),
                       std::move(stands));
}

void RelayHub::detach(const domain::DeviceId& device, std::uint64_t serial,
                      const InboundQueue& queue, const std::optional<std::string>& unsent) {
    std::vector<std::pair<std::string, app::OneShotSender<CallOutcome>>> ended;
    {
        auto state = app::lock_or_recover(state_, kLock);
        // A newer attach of the workstation keeps its own registration.
        if (auto found = state->attached.find(device);
            found != state->attached.end() && found->second.serial == serial) {
            state->attached.erase(found);
        }
        // From here a push to the queue fails, so its caller finds the stream gone by itself.
        queue->close();
        // Goes by the serial and not by the device: a replaced attach is no longer in the map, but
        // calls sent out on its stream may still wait under its serial.
        for (auto waiting = state->pending.begin(); waiting != state->pending.end();) {
            if (waiting->second.attach != serial) {
                ++waiting;
                continue;
            }
            ended.emplace_back(waiting->first, std::move(waiting->second.answer));
            waiting = state->pending.erase(waiting);
        }
    }
    std::set<std::string> never_sent;
    if (unsent) {
        never_sent.insert(*unsent);
    }
    // The queue is closed by now, so what is left in it is final: these events never went out.
    // Notices have ids too, but no entry in `pending`, so theirs match nothing below.
    while (auto event = queue->try_pop()) {
        never_sent.insert(event->call_id());
    }
    // Say r5 went out without a completion, the write of r6 failed and r7 was still queued.
    // `never_sent` holds r6 and r7, so those two are answered Unreachable and r5 UNAVAILABLE,
    // since the workstation may have acted on it.
    for (auto& [call_id, answer] : ended) {
        answer.send(never_sent.contains(call_id) ? CallOutcome(Unreachable{})
                                                 : CallOutcome(stopped_answering()));
    }
}

bool RelayHub::is_attached(const domain::DeviceId& device) const {
    auto state = app::lock_or_recover(state_, kLock);
    const auto found = state->attached.find(device);
    // Only looks: an attach that has lost its place is reported as absent but stays in the map
    // until a later call, notice or attach retires it, or its stream ends.
    return found != state->attached.end() && !not_owner(device, found->second, clock_->now());
}

std::size_t RelayHub::waiting_calls() const {
    return app::lock_or_recover(state_, kLock)->pending.size();
}

std::string RelayHub::next_call_id() {
    auto state = app::lock_or_recover(state_, kLock);
    // Deliveries, recalls and notices share one sequence, r1, r2 and so on, unique within this
    // hub.
    return "r" + std::to_string(++state->calls);
}

void RelayHub::complete(const std::string& call_id, const domain::DeviceId& from,
                        RelayAnswer answer) {
    std::optional<app::OneShotSender<CallOutcome>> waiter;
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto found = state->pending.find(call_id);
        // Another workstation cannot answer for the one that was called.
        if (found == state->pending.end() || found->second.called != from) {
            return;
        }
        // Taken off the list under the lock and sent outside it. A call that times out in between
        // finds its entry gone and knows from this that an answer is coming.
        waiter.emplace(std::move(found->second.answer));
        state->pending.erase(found);
    }
    waiter->send(std::move(answer));
}

void RelayHub::forget_pending(const std::string& call_id) {
    auto state = app::lock_or_recover(state_, kLock);
    // Erasing an id that is already gone does nothing, so this may run after the call was answered
    // or timed out.
    state->pending.erase(call_id);
}

CallOutcome RelayHub::call(const domain::DeviceId& device, v1::InboundEvent event,
                           std::stop_token stop, std::optional<std::uint64_t> through) {
    auto [sender, receiver] = app::one_shot<CallOutcome>();
    const std::string call_id = event.call_id();
    InboundQueue queue;
    std::vector<app::OneShotSender<CallOutcome>> retired;
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto* attached = owned_attach(*state, device, retired);
        // With `through` 4 and the workstation now on attach 5, `queue` stays empty and the call
        // ends as Unreachable below.
        if (attached != nullptr && (!through || attached->serial == *through)) {
            queue = attached->queue;
            // Registered in the same locked step that picks the attach, and before the push.
            // Otherwise a quick answer could find nobody waiting, or the stream could end in
            // between and `detach` would miss this call.
            state->pending.insert_or_assign(
                call_id,
                Pending{.called = device, .attach = attached->serial, .answer = std::move(sender)});
        }
    }
    for (auto& answer : retired) {
        answer.send(Unreachable{});
    }
    if (!queue) {
        return Unreachable{};
    }
    // Declared after `call_id`, which the lambda holds by reference, so it is destroyed first and
    // the id is still there when it runs.
    PendingEntry entry([this, &call_id] { forget_pending(call_id); });
    // A push fails once the stream has ended: the event never went out.
    if (!queue->push(std::move(event), stop)) {
        // `stop` can end the push as well, so it is asked first; a caller that left is not
        // reported as an unreachable workstation.
        if (stop.stop_requested()) {
            return caller_left();
        }
        return Unreachable{};
    }
    // The answer time counts from the moment the event is queued.
    if (auto answer = receiver.receive_for(answer_time_, stop)) {
        return std::move(*answer);
    }
    // The wait ended without an answer, by time or by `stop`, and an answer may be on its way at
    // this very moment. Erasing the entry under the lock decides it: if it was still there, nobody
    // can answer any more and the call has failed; if not, somebody else holds the sender, and the
    // answer is taken below.
    bool waiting = false;
    {
        auto state = app::lock_or_recover(state_, kLock);
        waiting = state->pending.erase(call_id) > 0;
    }
    if (waiting) {
        return stop.stop_requested() ? caller_left() : not_answered();
    }
    // The answer was taken off the list just now and is on its way.
    if (auto answer = receiver.receive()) {
        return std::move(*answer);
    }
    return stopped_answering();
}

CallOutcome RelayHub::deliver(const domain::DeviceId& recipient, const domain::DeviceId& sender,
                              const v1::DeliverRequest& request, std::stop_token stop,
                              std::optional<std::uint64_t> through) {
    v1::InboundEvent event;
    // The id has to be set before `call`, which registers the waiting caller under it.
    event.set_call_id(next_call_id());
    event.set_peer_id(sender.text());
    *event.mutable_deliver() = request;
    return call(recipient, std::move(event), std::move(stop), through);
}

CallOutcome RelayHub::recall(const domain::DeviceId& holder, const domain::DeviceId& asker,
                             const v1::RequestRecallRequest& request, std::stop_token stop) {
    v1::InboundEvent event;
    event.set_call_id(next_call_id());
    event.set_peer_id(asker.text());
    *event.mutable_recall() = request;
    // No `through` is given, so a recall goes to whichever attach the holder has now.
    return call(holder, std::move(event), std::move(stop));
}

// Nothing is entered in `pending`, so nobody waits for an answer, and without an attach the notice
// is dropped. That missing entry is also how `retire` tells a notice from a call.
void RelayHub::notify_unpaired(const domain::DeviceId& recipient, const domain::DeviceId& leaver,
                               std::stop_token stop) {
    InboundQueue queue;
    std::vector<app::OneShotSender<CallOutcome>> retired;
    {
        auto state = app::lock_or_recover(state_, kLock);
        if (auto* attached = owned_attach(*state, recipient, retired)) {
            queue = attached->queue;
        }
    }
    for (auto& answer : retired) {
        answer.send(Unreachable{});
    }
    if (!queue) {
        return;
    }
    v1::InboundEvent event;
    // Asked for outside the block above, because next_call_id takes the same lock.
    event.set_call_id(next_call_id());
    event.set_peer_id(leaver.text());
    // Getting the mutable field is enough to mark the event as an unpaired notice, though the
    // message in it stays empty.
    event.mutable_unpaired();
    (void)queue->push(std::move(event), std::move(stop));
}

void RelayHub::drop_offer_queues(OpenOffer& offer) {
    offer.offers->close();
    // `joins` is null until somebody joins, and again after `refuse`.
    if (offer.joins) {
        offer.joins->close();
    }
}

RelayHub::OpenedOffer RelayHub::open_offer(const domain::DeviceId& device, std::string window_id,
                                           std::chrono::seconds lifetime,
                                           std::uint32_t max_attempts) {
    auto queue = std::make_shared<app::BoundedQueue<OfferItem>>(kOfferQueue);
    std::uint64_t serial = 0;
    {
        auto state = app::lock_or_recover(state_, kLock);
        // Leaves one offer per workstation at most, which the lookups by device below rely on, as
        // they take the first match. Closing the old queues ends the waits on them.
        std::erase_if(state->offers, [&](OpenOffer& offer) {
            if (offer.device != device) {
                return false;
            }
            drop_offer_queues(offer);
            return true;
        });
        state->offers.push_back(OpenOffer{
            .device = device,
            .window_id = std::move(window_id),
            .expiry = clock_->now() + lifetime,
            .offers = queue,
            .max_attempts = max_attempts,
            .serial = serial = ++state->offers_opened,
        });
    }
    // The inbox shares its queue with the listed offer. Dropping it closes the queue but leaves
    // the offer listed; the serial is there to close that very offer through close_offer.
    return OpenedOffer{.inbox = HubInbox<OfferItem>(std::move(queue)), .serial = serial};
}

std::vector<std::pair<domain::DeviceId, std::string>> RelayHub::offering() const {
    const auto now = clock_->now();
    std::vector<std::pair<domain::DeviceId, std::string>> open;
    auto state = app::lock_or_recover(state_, kLock);
    for (const auto& offer : state->offers) {
        // An offer opened at 100 s for 60 s is listed at 159 s and no longer at 160 s, the limit
        // join_offer keeps too. Expired offers are skipped here, not removed.
        if (offer.expiry > now) {
            open.emplace_back(offer.device, offer.window_id);
        }
    }
    return open;
}

std::optional<grpc::Status> RelayHub::join_offer(const domain::DeviceId& target,
                                                 const domain::DeviceId& joiner, JoinQueue queue) {
    const auto now = clock_->now();
    JoinQueue earlier;
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto offer = std::ranges::find(state->offers, target, &OpenOffer::device);
        if (offer == state->offers.end() || offer->expiry <= now) {
            return not_offering();
        }
        // One joiner at a time: the place is claimed under the lock and becomes free again through
        // `refuse`.
        if (offer->joiner) {
            return already_pairing();
        }
        offer->joiner = joiner;
        offer->joiner_accepted = false;
        earlier = std::exchange(offer->joins, std::move(queue));
    }
    if (earlier) {
        earlier->close();
    }
    return std::nullopt;
}

std::optional<grpc::Status> RelayHub::forward_to_offerer(const domain::DeviceId& target,
                                                         v1::PairRequest step,
                                                         std::stop_token stop) {
    std::shared_ptr<app::BoundedQueue<OfferItem>> queue;
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto offer = std::ranges::find(state->offers, target, &OpenOffer::device);
        // The expiry is not asked here, so a pairing joined in time can go on with its steps after
        // the window has run out.
        if (offer == state->offers.end()) {
            return not_offering();
        }
        // The shared pointer keeps the queue alive once the lock is let go. If the offer is closed
        // meanwhile, its queue is closed too and the push below fails.
        queue = offer->offers;
    }
    v1::OfferEvent event;
    *event.mutable_step() = std::move(step);
    if (!queue->push(OfferItem(std::move(event)), std::move(stop))) {
        return not_offering();
    }
    return std::nullopt;
}

std::optional<grpc::Status> RelayHub::answer_joiner(const domain::DeviceId& offerer, JoinItem item,
                                                    std::stop_token stop) {
    JoinQueue queue;
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto offer = std::ranges::find(state->offers, offerer, &OpenOffer::device);
        if (offer == state->offers.end() || !offer->joins) {
            return not_offering();
        }
        queue = offer->joins;
        // Noted before the event is pushed, so that accepted_joiner already says yes when the
        // joiner reads it and confirms at once.
        if (const auto* event = std::get_if<v1::PairEvent>(&item); event && event->has_accepted()) {
            offer->joiner_accepted = true;
        }
    }
    if (!queue->push(std::move(item), std::move(stop))) {
        return not_offering();
    }
    return std::nullopt;
}

bool RelayHub::accepted_joiner(const domain::DeviceId& offerer,
                               const domain::DeviceId& joiner) const {
    auto state = app::lock_or_recover(state_, kLock);
    auto offer = std::ranges::find(state->offers, offerer, &OpenOffer::device);
    // An empty `joiner` equals no device, so after `refuse` nobody counts as accepted.
    return offer != state->offers.end() && offer->joiner == joiner && offer->joiner_accepted;
}

AttemptTally RelayHub::refuse(const domain::DeviceId& offerer) {
    JoinQueue released;
    // The answer when there is no offer: exhausted, with no attempt left.
    AttemptTally tally{.used = 0, .left = 0, .exhausted = true};
    {
        auto state = app::lock_or_recover(state_, kLock);
        auto offer = std::ranges::find(state->offers, offerer, &OpenOffer::device);
        if (offer == state->offers.end()) {
            return tally;
        }
        offer->attempts_used += 1;
        // Frees the place for another joiner. The offer itself stays listed, even with its
        // attempts used up.
        offer->joiner.reset();
        offer->joiner_accepted = false;
        released = std::exchange(offer->joins, nullptr);
        // With three attempts allowed, the first refusal gives used 1 and left 2, the third used
        // 3, left 0 and exhausted. The counts are unsigned, so `left` is held at 0 where the
        // subtraction would wrap around.
        tally = AttemptTally{
            .used = offer->attempts_used,
            .left = offer->max_attempts > offer->attempts_used
                        ? offer->max_attempts - offer->attempts_used
                        : 0,
            .exhausted = offer->attempts_used >= offer->max_attempts,
        };
    }
    if (released) {
        released->close();
    }
    return tally;
}

void RelayHub::close_offer(const domain::DeviceId& device) {
    remove_offers(device, std::nullopt);
}

void RelayHub::close_offer(const domain::DeviceId& device, std::uint64_t serial) {
    remove_offers(device, serial);
}

void RelayHub::remove_offers(const domain::DeviceId& device, std::optional<std::uint64_t> serial) {
    auto state = app::lock_or_recover(state_, kLock);
    std::erase_if(state->offers, [&](OpenOffer& offer) {
        // Without a serial any offer of the device matches. With one, a stream that ends late
        // cannot close its successor: if offer 3 was replaced by 4, closing 3 removes nothing.
        if (offer.device != device || (serial && offer.serial != *serial)) {
            return false;
        }
        drop_offer_queues(offer);
        return true;
    });
}

}  // namespace velmarin::services

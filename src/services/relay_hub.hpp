#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "app/port/admission.hpp"
#include "app/sync/bounded_queue.hpp"
#include "app/sync/named_lock.hpp"
#include "app/sync/one_shot.hpp"
#include "domain/identity.hpp"
#include "velmarin/v1/handoff.pb.h"
#include "velmarin/v1/peering.pb.h"
#include "velmarin/v1/relay.pb.h"

namespace velmarin::services {

// A workstation's answer to a forwarded delivery or recall; an empty `refused` means taken.
struct RelayAnswer {
    std::string refused;
    bool stored = false;
    bool returned_now = false;
};

// A failed proof, counted against an offer.
struct AttemptTally {
    std::uint32_t used = 0;
    std::uint32_t left = 0;
    bool exhausted = false;

    friend bool operator==(const AttemptTally&, const AttemptTally&) = default;
};

// The called workstation has no stream open to take the call, or its stream ended before the
// call went out on it.
struct Unreachable {};
using CallOutcome = std::variant<Unreachable, grpc::Status, RelayAnswer>;

// The time offers expire by; a seam for tests.
class HubClock {
  public:
    virtual ~HubClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyHubClock final : public HubClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

// The receiving end of a hub queue, held by the stream it feeds. Dropping it tells every sender
// at once that nobody takes from the queue any more.
template <typename T>
class HubInbox {
  public:
    explicit HubInbox(std::shared_ptr<app::BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
    HubInbox(HubInbox&&) noexcept = default;
    HubInbox& operator=(HubInbox&&) noexcept = default;
    HubInbox(const HubInbox&) = delete;
    HubInbox& operator=(const HubInbox&) = delete;
    ~HubInbox() {
        if (queue_) {
            queue_->close();
        }
    }
    // The next item; none once the hub let go of the queue and it is empty, or on `stop`.
    std::optional<T> next(std::stop_token stop = {}) { return queue_->pop(std::move(stop)); }

  private:
    std::shared_ptr<app::BoundedQueue<T>> queue_;
};

class RelayHub;

// Why the hub stopped routing to an attach while its stream was still there.
enum class AttachEnding {
    Open,
    // A newer attach of the workstation took its place.
    Replaced,
    // A newer token of the workstation stands on another connection than the attach's.
    NotNewest,
    // No token of the workstation stands on its connection any more.
    TokenEnded,
};

// Until when the workstation's newest token stands on any of its connections, as the server's
// front end has seen them (ConnectionPeers::newest, unless a test says otherwise); none where it
// has seen none (a call that did not come through it).
using NewestToken =
    std::function<std::optional<std::chrono::steady_clock::time_point>(const domain::DeviceId&)>;

// The receiving end of one Attach stream. Its end (`end`, or dropping it) is the stream's end:
// the hub routes nothing more to it, and every call routed to it that is still unanswered is
// answered at once, Unreachable when its event never went out on the stream, UNAVAILABLE when it
// went out and no completion came. Nobody waits for a stream that is gone.
class AttachInbox {
  public:
    AttachInbox(AttachInbox&& other) noexcept;
    AttachInbox& operator=(AttachInbox&&) = delete;
    AttachInbox(const AttachInbox&) = delete;
    AttachInbox& operator=(const AttachInbox&) = delete;
    ~AttachInbox() { end(); }

    // The next event; none once the hub stopped routing to this attach (`ending` says why), or on
    // `stop`. Its token is asked again when it would end: a renewal on its connection carries the
    // attach along.
    std::optional<v1::InboundEvent> next(std::stop_token stop = {});
    // `unsent`: the call id of an event taken from here whose write failed.
    void end(std::optional<std::string> unsent = std::nullopt);
    AttachEnding ending() const { return ending_->load(); }
    std::uint64_t serial() const { return serial_; }

  private:
    friend class RelayHub;
    AttachInbox(RelayHub& hub, domain::DeviceId device,
                std::shared_ptr<app::BoundedQueue<v1::InboundEvent>> queue, std::uint64_t serial,
                std::shared_ptr<std::atomic<AttachEnding>> ending, app::TokenStanding stands);

    RelayHub* hub_;
    domain::DeviceId device_;
    std::shared_ptr<app::BoundedQueue<v1::InboundEvent>> queue_;
    std::uint64_t serial_;
    std::shared_ptr<std::atomic<AttachEnding>> ending_;
    app::TokenStanding stands_;
};

using OfferItem = std::variant<v1::OfferEvent, grpc::Status>;
using JoinItem = std::variant<v1::PairEvent, grpc::Status>;
using InboundQueue = std::shared_ptr<app::BoundedQueue<v1::InboundEvent>>;
using JoinQueue = std::shared_ptr<app::BoundedQueue<JoinItem>>;

// The practice server's switchboard behind the Relay service: which workstations hold an Attach
// stream open, which forwarded calls wait for their answer, and who offers to pair. It moves
// envelopes, takes and pairing messages between queues and never reads them. Nothing here is
// stored; one lock guards it all and is never held across a wait.
class RelayHub {
  public:
    static constexpr std::size_t kAttachQueue = 32;
    static constexpr std::size_t kOfferQueue = 8;
    static constexpr std::chrono::seconds kAnswerTime{120};

    explicit RelayHub(std::shared_ptr<const HubClock> clock = std::make_shared<SteadyHubClock>(),
                      std::chrono::milliseconds answer_time = kAnswerTime, NewestToken newest = {});

    // An attach is the workstation's while it comes with its newest token: `stands` answers until
    // when a token of the workstation stands on the attach's connection (empty: one that never
    // ends), asked whenever the attach is weighed. One whose token is older than the newest (the
    // front end's, or a standing attach's) is refused FAILED_PRECONDITION and replaces nothing,
    // so a stolen token cannot take the owner's reports. A newer attach ends the older stream:
    // the calls still queued for it are answered Unreachable at once (their senders queue
    // deliveries for the newer one's drain) and the notices among them move to the newer stream.
    std::expected<AttachInbox, grpc::Status> attach(const domain::DeviceId& device,
                                                    app::TokenStanding stands = {});
    bool is_attached(const domain::DeviceId& device) const;
    std::string next_call_id();

    // Only the workstation that was called may answer; any other answer, late answer or unknown
    // id is dropped.
    void complete(const std::string& call_id, const domain::DeviceId& from, RelayAnswer answer);
    // Forwards `event` (its call id already set) and waits for the answer. `stop` ends the wait
    // for room and for the answer: the caller left or the server stops. The end of the stream it
    // was routed to answers it at once. An attach that is no longer its workstation's (its token
    // ended, or a newer one stands elsewhere) is ended here and the call is Unreachable. `through`
    // routes only to that attach: what a drain hands over never reaches the attach after it.
    CallOutcome call(const domain::DeviceId& device, v1::InboundEvent event,
                     std::stop_token stop = {}, std::optional<std::uint64_t> through = {});
    CallOutcome deliver(const domain::DeviceId& recipient, const domain::DeviceId& sender,
                        const v1::DeliverRequest& request, std::stop_token stop = {},
                        std::optional<std::uint64_t> through = {});
    CallOutcome recall(const domain::DeviceId& holder, const domain::DeviceId& asker,
                       const v1::RequestRecallRequest& request, std::stop_token stop = {});
    void notify_unpaired(const domain::DeviceId& recipient, const domain::DeviceId& leaver,
                         std::stop_token stop = {});

    struct OpenedOffer {
        HubInbox<OfferItem> inbox;
        std::uint64_t serial = 0;
    };
    // Any earlier offer of the workstation ends with it.
    OpenedOffer open_offer(const domain::DeviceId& device, std::string window_id,
                           std::chrono::seconds lifetime, std::uint32_t max_attempts);
    std::vector<std::pair<domain::DeviceId, std::string>> offering() const;
    std::optional<grpc::Status> join_offer(const domain::DeviceId& target,
                                           const domain::DeviceId& joiner, JoinQueue queue);
    std::optional<grpc::Status> forward_to_offerer(const domain::DeviceId& target,
                                                   v1::PairRequest step, std::stop_token stop = {});
    std::optional<grpc::Status> answer_joiner(const domain::DeviceId& offerer, JoinItem item,
                                              std::stop_token stop = {});
    // Whether the offerer has told this joiner that its proof was accepted; only then may the
    // joiner's confirm make a pair.
    bool accepted_joiner(const domain::DeviceId& offerer, const domain::DeviceId& joiner) const;
    AttemptTally refuse(const domain::DeviceId& offerer);
    void close_offer(const domain::DeviceId& device);
    // Closes the workstation's offer only while it is still the one opened as `serial`.
    void close_offer(const domain::DeviceId& device, std::uint64_t serial);

    // How many forwarded calls wait for their answer.
    std::size_t waiting_calls() const;

    static JoinQueue make_join_queue();
    static grpc::Status not_offering();

  private:
    friend class AttachInbox;
    struct Pending {
        domain::DeviceId called;
        // The attach it was routed to.
        std::uint64_t attach = 0;
        app::OneShotSender<CallOutcome> answer;
    };
    struct Attached {
        InboundQueue queue;
        std::uint64_t serial = 0;
        std::shared_ptr<std::atomic<AttachEnding>> ending;
        app::TokenStanding stands;
    };
    using Clock = std::chrono::steady_clock;
    struct OpenOffer {
        domain::DeviceId device;
        std::string window_id;
        std::optional<domain::DeviceId> joiner;
        bool joiner_accepted = false;
        std::chrono::steady_clock::time_point expiry;
        std::shared_ptr<app::BoundedQueue<OfferItem>> offers;
        JoinQueue joins;
        std::uint32_t attempts_used = 0;
        std::uint32_t max_attempts = 0;
        std::uint64_t serial = 0;
    };
    struct State {
        std::vector<OpenOffer> offers;
        std::map<domain::DeviceId, Attached> attached;
        std::map<std::string, Pending> pending;
        std::uint64_t calls = 0;
        std::uint64_t attaches = 0;
        std::uint64_t offers_opened = 0;
    };

    static void drop_offer_queues(OpenOffer& offer);
    void remove_offers(const domain::DeviceId& device, std::optional<std::uint64_t> serial);
    void forget_pending(const std::string& call_id);
    void detach(const domain::DeviceId& device, std::uint64_t serial, const InboundQueue& queue,
                const std::optional<std::string>& unsent);
    // Under the lock: why `attached` is no longer its workstation's at `now`, if it is not.
    std::optional<AttachEnding> not_owner(const domain::DeviceId& device, const Attached& attached,
                                          Clock::time_point now) const;
    // Under the lock: stops routing to the workstation's attach, for `why`; the calls queued for
    // it that never went out are handed back, to be answered Unreachable once the lock is let go,
    // and its notices, to move to `successor` where there is one.
    std::vector<app::OneShotSender<CallOutcome>> retire(
        State& state, std::map<domain::DeviceId, Attached>::iterator slot, AttachEnding why,
        const InboundQueue& successor = nullptr);
    // Under the lock: the workstation's attach if it is still its own; one that is not is retired,
    // its unsent calls added to `unsent`.
    Attached* owned_attach(State& state, const domain::DeviceId& device,
                           std::vector<app::OneShotSender<CallOutcome>>& unsent);

    std::shared_ptr<const HubClock> clock_;
    std::chrono::milliseconds answer_time_;
    NewestToken newest_;
    mutable app::Guarded<State> state_;
};

}  // namespace velmarin::services

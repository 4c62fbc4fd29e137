#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/port/admission.hpp"
#include "app/sync/byte_turns.hpp"
#include "app/sync/fair_share.hpp"
#include "app/sync/party_time.hpp"
#include "domain/identity.hpp"
#include "services/connection_peers.hpp"
#include "services/idle_watch.hpp"
#include "services/refusal_log.hpp"

namespace velmarin::services {

// What callers may hold of a listener's call threads, each call a thread for as long as it runs.
// Calls that run before any token is checked share one budget of half the threads, so strangers
// holding streams open leave the other half to workstations with a token; of that budget, the
// streams that stay open take three quarters at most, so the quick calls by which a workstation
// gets its token (Authenticate, Introduce) still find room. A workstation holds only so many calls
// at once, so it cannot take every thread either. Beyond a share a call is refused at once with
// RESOURCE_EXHAUSTED, and counted for the log. A paired workstation on the peer listener is held
// the same way, to its own share of that listener's few threads.
//
// The budget without a token is shared as the gate shares its own bounds, not first come: calls
// are weighed by where their connection comes from (the listener holds /64s, an IPv4 address is
// its own, a /64 holds addresses). Past the budget, the party holding the most where it and the
// newcomer's differ gives way: its oldest call is ended, and the newcomer takes the place once
// that call's thread is back. A newcomer whose party holds as much, or one fewer, is refused; one
// holding less, nothing included, is served once the party giving way has held calls a while
// (kHeldAWhile), however young each of them, so that a burst of strangers arriving unevenly ends
// none of theirs, and while fewer than a sixteenth of the budget are giving way already (an eighth
// for a newcomer whose /64 holds at most one).
//
// A call is a workstation's only while its token stands, as the gate reads it: the token it came
// with, or a later one of the workstation on its connection (the gate tells which connections
// carry whose tokens, ConnectionPeers). Once none does, the call is its address's, weighed with
// the calls without a token. Within a workstation's calls, a newcomer on the connection carrying
// its newest token is served past the bound: the oldest call of the connection holding the most
// among those carrying only older tokens gives way, so that whoever stole an older token cannot
// keep the workstation out (a thief cannot renew); among connections whose tokens are as new, the
// one holding the most gives way to one holding two fewer, or nothing.
class CallLimits {
  public:
    using Clock = std::chrono::steady_clock;

    // A workstation's client holds a handful of calls at once: its relay attachment, directory
    // and held-audio streams, the peering streams, a dictation or two, model downloads, an upload
    // or a fetch of a take. Twice the most it can be seen to need, and well under the threads the
    // workstations share.
    static constexpr std::size_t kCallsPerWorkstation = 32;
    // How long a stream without a token may go without a request or without reading.
    static constexpr std::chrono::milliseconds kIdleLimit{60'000};
    // Tokens accepted until times this close are as new as each other: an access token ends at a
    // whole second, and the gate's and the services' readings of it differ by a moment. The
    // scheduler weighs a workstation's decodes by the same measure.
    static constexpr std::chrono::milliseconds kSameAge = app::kTokensAsNew;
    // How long a newcomer waits for the thread of the call that gave way to it: a cancelled call
    // returns at its next read or write, a Watch at its next look (twice a second).
    static constexpr std::chrono::milliseconds kGiveWayWait{1'000};
    // A party gives way once it has held calls this long (its address or its /64, one call or
    // another, calls ended and asked again within this time counting as held throughout), and the
    // address and /64 whose call gave way ask as ones holding a call for the memory's time:
    // parties holding one each past the budget, each asking again at once, would otherwise take
    // each other's places for ever, each place a thread started and ended, and a burst of
    // strangers would end each other's calls as they come. The memory is the one rule of a party
    // that gave way (app::GaveWay): giving way again while it stands does not renew it.
    static constexpr std::chrono::milliseconds kHeldAWhile{1'000};
    static constexpr std::chrono::seconds kGaveWayMemory{30};
    // Parties remembered for giving way, at most: beyond them the oldest memory goes.
    static constexpr std::size_t kGaveWayRemembered = 4096;
    // Calls giving way at once, at most, as a share of the budget: each holds its thread and its
    // newcomer's until it has returned, so past them a newcomer is refused as before. Many
    // parties holding one each, each asking again at once, would otherwise start threads faster
    // than the cancelled ones return. As many again are kept for newcomers from a /64 holding at
    // most one call, which the churn of parties holding many cannot take.
    static constexpr std::size_t kGivingWayShare = 16;
    // How long a health call without a token on a connection the gate handed over lately waits,
    // past the budget, for a token to stand there: a workstation's channel opens its Watch right
    // after its Authenticate, and its first call with the token follows within moments. A
    // connection older than kNewConnection has had its time to show a token. As many wait at once
    // as may give way at once; past them it is refused at once.
    static constexpr std::chrono::milliseconds kTokenWait{1'000};
    static constexpr std::chrono::milliseconds kNewConnection{5'000};

    struct Sizes {
        std::size_t token_free_calls = 0;
        std::size_t token_free_streams = 0;
        std::size_t per_workstation = kCallsPerWorkstation;
        // A paired workstation's calls at once: a quarter of the threads, so that with one peer
        // holding its share, another peer and the pairing exchanges still find threads.
        std::size_t per_peer = 1;
        std::chrono::milliseconds idle_limit = kIdleLimit;
    };
    // The shares of a listener whose calls may hold `call_threads` threads.
    static Sizes for_threads(std::size_t call_threads);

    enum class Kind {
        Quick,   // answered at once
        Stream,  // stays open for as long as its client keeps it
    };

    // A place taken; given back when destroyed.
    class Held {
      public:
        Held() = default;
        explicit Held(std::function<void()> release) : release_(std::move(release)) {}
        Held(Held&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                give_back();
                release_ = std::exchange(other.release_, nullptr);
            }
            return *this;
        }
        ~Held() { give_back(); }

      private:
        void give_back() {
            if (auto release = std::exchange(release_, nullptr)) {
                release();
            }
        }

        std::function<void()> release_;
    };

    explicit CallLimits(Sizes sizes);
    ~CallLimits();
    CallLimits(const CallLimits&) = delete;
    CallLimits& operator=(const CallLimits&) = delete;

    // What a call comes with, for its place.
    struct Ask {
        Kind kind = Kind::Quick;
        // The transport's peer text of the call's connection: "fd:12" for one the gate handed
        // over, else the address ("ipv6:[fd00::1]:5").
        std::string_view peer;
        // The subject of the token the call carries, when one was accepted, and how much longer
        // that token is accepted (none: until it is taken back).
        std::optional<domain::Subject> caller;
        std::optional<std::chrono::nanoseconds> left;
        // A health call: the gate bounds a workstation's with its streams, so it is never counted
        // among the workstation's calls at once; and one without a token of its own on a
        // connection where a workstation's token stands is that workstation's.
        bool health = false;
        // Ends the call should it have to give its place up later, told the bound's refusal to end
        // it with; called under the lock that its Held takes when destroyed, so what it ends is
        // still there.
        std::function<void(const grpc::Status& why)> end;
    };
    // A place for a call. Past the budget or the workstation's bound this waits for the place of
    // the call that gives way, kGiveWayWait at most.
    std::expected<Held, grpc::Status> place(Ask ask, Clock::time_point now = Clock::now());
    // The same for the call of `context`, ended with the bound's refusal should it have to give
    // way.
    std::expected<Held, grpc::Status> place(Kind kind, grpc::ServerContext& context,
                                            std::optional<domain::Subject> caller = std::nullopt,
                                            std::optional<std::chrono::nanoseconds> left = {});
    // A place for a call that holds no token (yet).
    std::expected<Held, grpc::Status> without_token(Kind kind, std::string_view peer,
                                                    std::function<void(const grpc::Status&)> end,
                                                    Clock::time_point now = Clock::now()) {
        return place({.kind = kind, .peer = peer, .end = std::move(end)}, now);
    }
    std::expected<Held, grpc::Status> without_token(Kind kind, grpc::ServerContext& context) {
        return place(kind, context);
    }
    // What a call of `kind` without a token is told past the budget; a call that gave way there
    // ends with it too.
    grpc::Status refusal(Kind kind) const;

    // Ends the call once it has made no progress for the idle limit.
    IdleWatch::Watched watch_idle(grpc::ServerContext& context) { return idle_.watch(context); }

    const Sizes& sizes() const { return sizes_; }
    // The calls under way on this listener, each its party's, for the turns on large messages.
    app::ByteTurns& byte_turns() { return byte_turns_; }
    // The handlers' processor time by party, when a benchmark asks for it; none else. Logged as
    // the listener's shares go.
    app::PartyTime* party_time() { return party_time_.get(); }
    RefusalLog& refusals() { return refusals_; }

  private:
    // Where a call comes from: its /64 (or IPv4 address), its address.
    using Party = std::array<std::string, 2>;
    // A call: a place held until its thread is back.
    struct Holding {
        Party party;
        Kind kind = Kind::Quick;
        Clock::time_point since;
        std::function<void(const grpc::Status&)> end;
        // The gate's connection it came on; none when it did not come through the gate.
        std::optional<ConnectionPeers::Connection> connection;
        // Its connection, as a workstation's calls are grouped: the gate's, else the peer text.
        std::string connection_key;
        // The workstation whose token it came with (the token's subject), and until when that
        // token is accepted; empty: it came without one.
        std::string came_with;
        Clock::time_point token_until{};
        bool health = false;
        // Whose it is now: the workstation (subject) while a token of its stands, looked at again
        // at `stands_until`; empty: its party's, weighed with the calls without a token.
        std::string holder;
        Clock::time_point stands_until{};
        // It gave way: ended, and weighed no more, but its thread is not back yet.
        bool leaving = false;
    };
    using Holdings = std::map<std::uint64_t, Holding>;
    // How long a party (an address or a /64) has held calls without a token.
    struct Tenure {
        std::size_t held = 0;
        Clock::time_point since{};
        // When it came to hold none; it is forgotten kHeldAWhile later unless it asks again.
        Clock::time_point emptied{};
    };

    // Under the lock: whose `holding` is at `now` (empty: nobody's), and until when.
    std::pair<std::string, Clock::time_point> owner_of(const Holding& holding,
                                                       Clock::time_point now) const;
    // Under the lock: counts the holding at `at` in (1) or out (-1) of its holder's tallies.
    void tally(Holdings::iterator at, int change, Clock::time_point now);
    // Under the lock: looks again at the calls whose holder may have changed by `now`.
    void settle(Clock::time_point now);
    void reassign(Holdings::iterator at, Clock::time_point now);
    // Under the lock: `holding` gives way, ended at once with `why`.
    void give_way(Holdings::iterator at, Clock::time_point now, const grpc::Status& why);
    // Under the lock: the newcomer at `placed` waits for the thread of the call `gives_way` to be
    // back; its place, or the refusal when that took too long.
    std::expected<Held, grpc::Status> await_giver(std::unique_lock<std::mutex>& lock,
                                                  std::uint64_t placed, std::uint64_t gives_way,
                                                  const grpc::Status& refused,
                                                  RefusalLog::Cause cause);
    // Under the lock: counts `holding` in; its place at once, or once the call `gives_way` has
    // given way.
    std::expected<Held, grpc::Status> hold(std::unique_lock<std::mutex>& lock, Holding holding,
                                           Clock::time_point now,
                                           std::optional<std::uint64_t> gives_way,
                                           const grpc::Status& refused, RefusalLog::Cause cause);
    // Whether a token comes to stand on the connection of `holding`, a health call past the
    // budget, within kTokenWait: it is then its workstation's (holder set).
    bool awaits_token(std::unique_lock<std::mutex>& lock, Holding& holding, Clock::time_point now);
    std::expected<Held, grpc::Status> place_without_token(std::unique_lock<std::mutex>& lock,
                                                          Holding holding, Clock::time_point now);
    std::expected<Held, grpc::Status> place_for_workstation(std::unique_lock<std::mutex>& lock,
                                                            Holding holding, Clock::time_point now);
    std::expected<Held, grpc::Status> place_for_peer(const domain::PeerId& peer);
    // Under the lock: counts `holding` in (1) or out (-1) of the shares it is weighed in.
    void weigh(const Holding& holding, int change, Clock::time_point now);
    // Under the lock: the call that gives way to a newcomer of `party`, past the budget of streams
    // when `streams` (then a stream), else of all calls; none when it is the one to be refused.
    Holdings::iterator giving_way(const Party& party, bool streams, Clock::time_point now);
    // Under the lock: the call of the newcomer's workstation that gives way to it; none when the
    // newcomer is the one to be refused.
    Holdings::iterator workstation_giving_way(const Holding& newcomer);
    // Under the lock: whether the /64 or address of `party` gave way within the memory's time.
    bool gave_way_lately(const Party& party, Clock::time_point now) const;
    void remember_gave_way(const Party& party, Clock::time_point now);
    // Under the lock: whether the /64 or address of `party` has held calls for kHeldAWhile.
    bool held_a_while(const Party& party, Clock::time_point now) const;
    void give_back(std::uint64_t id);

    const Sizes sizes_;
    app::ByteTurns byte_turns_;
    std::unique_ptr<app::PartyTime> party_time_;
    std::mutex mutex_;
    // Calls and streams without a token whose threads are not back, those giving way included.
    std::size_t token_free_calls_ = 0;
    std::size_t token_free_streams_ = 0;
    std::size_t leaving_ = 0;  // of them, those giving way
    // Health calls waiting for a token to stand on their connection.
    std::size_t awaiting_token_ = 0;
    Holdings holdings_;  // by arrival, the oldest first
    std::uint64_t next_id_ = 0;
    // Those not giving way, by /64 and address: all of them, and the streams.
    app::FairShare<std::string> calls_share_{2};
    app::FairShare<std::string> streams_share_{2};
    // When the memory of an address or /64 that gave way began, and the same in that order.
    std::map<std::string, std::optional<Clock::time_point>, std::less<>> gave_way_;
    std::deque<std::pair<Clock::time_point, std::string>> gave_way_order_;
    // Addresses and /64s holding calls without a token, or that did a moment ago; those that came
    // to hold none, in that order.
    std::map<std::string, Tenure, std::less<>> tenures_;
    std::deque<std::pair<Clock::time_point, std::string>> emptied_order_;
    std::condition_variable given_back_;
    // A workstation's calls counted at once, by its subject; and the calls of workstations by
    // when their holder is to be looked at again.
    std::map<std::string, std::size_t, std::less<>> per_workstation_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> due_;
    // ConnectionPeers::carried_changes() when last looked at.
    std::uint64_t carried_looked_at_ = 0;
    // The latest time a call asked at: a place is given back no earlier.
    Clock::time_point latest_{};
    std::map<std::string, std::size_t, std::less<>> per_peer_;  // by peer id
    RefusalLog refusals_;
    IdleWatch idle_;
};

}  // namespace velmarin::services

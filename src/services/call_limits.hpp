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
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/sync/fair_share.hpp"
#include "domain/identity.hpp"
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
// holding less, nothing included, is served once that oldest call has had its turn (kHeldAWhile),
// so that a burst of strangers arriving unevenly ends none of theirs, and while fewer than a
// sixteenth of the budget are giving way already.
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
    // How long a newcomer waits for the thread of the call that gave way to it: a cancelled call
    // returns at its next read or write, a Watch at its next look (twice a second).
    static constexpr std::chrono::milliseconds kGiveWayWait{1'000};
    // A call gives way once it has held its place this long, and the address and /64 whose call
    // gave way ask as ones holding a call for the memory's time: parties holding one each past the
    // budget, each asking again at once, would otherwise take each other's places for ever, each
    // place a thread started and ended, and a burst of strangers would end each other's calls as
    // they come.
    static constexpr std::chrono::milliseconds kHeldAWhile{1'000};
    static constexpr std::chrono::seconds kGaveWayMemory{30};
    // Parties remembered for giving way, at most: beyond them the oldest memory goes.
    static constexpr std::size_t kGaveWayRemembered = 4096;
    // Calls giving way at once, at most, as a share of the budget: each holds its thread and its
    // newcomer's until it has returned, so past them a newcomer is refused as before. Many
    // parties holding one each, each asking again at once, would otherwise start threads faster
    // than the cancelled ones return.
    static constexpr std::size_t kGivingWayShare = 16;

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

    // A place for a call that holds no token (yet), on the connection of the transport's peer
    // text `peer` ("ipv6:[fd00::1]:5", as ConnectionPeers resolves it). `end` ends the call should
    // it have to give its place up later, and is called under the lock that its Held takes when
    // destroyed, so what it ends is still there. Past the budget this waits for the place of the
    // call that gives way, kGiveWayWait at most.
    std::expected<Held, grpc::Status> without_token(Kind kind, std::string_view peer,
                                                    std::function<void()> end,
                                                    Clock::time_point now = Clock::now());
    // The same for the call of `context`, cancelled should it have to give way.
    std::expected<Held, grpc::Status> without_token(Kind kind, const grpc::ServerContext& context);
    // What a call of `kind` without a token is told past the budget; a call that gave way and
    // can end with a status of its own ends with this one.
    grpc::Status refusal(Kind kind) const;
    // A place for a call of `caller`; only a workstation's and a paired workstation's calls are
    // counted.
    std::expected<Held, grpc::Status> for_caller(const domain::Subject& caller);

    // Ends the call once it has made no progress for the idle limit.
    IdleWatch::Watched watch_idle(grpc::ServerContext& context) { return idle_.watch(context); }

    const Sizes& sizes() const { return sizes_; }
    RefusalLog& refusals() { return refusals_; }

  private:
    // Where a call comes from: its /64 (or IPv4 address), its address.
    using Party = std::array<std::string, 2>;
    // A call without a token: a place held until its thread is back.
    struct Holding {
        Party party;
        Kind kind;
        Clock::time_point since;
        std::function<void()> end;
        // It gave way: ended, and weighed no more, but its thread is not back yet.
        bool leaving = false;
    };
    using Holdings = std::map<std::uint64_t, Holding>;

    // Under the lock: counts `holding` in (1) or out (-1) of the shares it is weighed in.
    void weigh(const Holding& holding, int change);
    // Under the lock: the call that gives way to a newcomer of `party`, past the budget of streams
    // when `streams` (then a stream), else of all calls; none when it is the one to be refused.
    Holdings::iterator giving_way(const Party& party, bool streams, Clock::time_point now);
    // Under the lock: whether the /64 or address of `party` gave way within the memory's time.
    bool gave_way_lately(const Party& party, Clock::time_point now) const;
    void remember_gave_way(const Party& party, Clock::time_point now);
    void give_back(std::uint64_t id);

    const Sizes sizes_;
    std::mutex mutex_;
    // Calls and streams without a token whose threads are not back, those giving way included.
    std::size_t token_free_calls_ = 0;
    std::size_t token_free_streams_ = 0;
    std::size_t leaving_ = 0;  // of them, those giving way
    Holdings holdings_;        // by arrival, the oldest first
    std::uint64_t next_id_ = 0;
    // Those not giving way, by /64 and address: all of them, and the streams.
    app::FairShare<std::string> calls_share_{2};
    app::FairShare<std::string> streams_share_{2};
    // When an address or /64 last gave way, and the same in the order they did.
    std::map<std::string, Clock::time_point, std::less<>> gave_way_;
    std::deque<std::pair<Clock::time_point, std::string>> gave_way_order_;
    std::condition_variable given_back_;
    std::map<std::string, std::size_t, std::less<>> per_workstation_;  // by device id
    std::map<std::string, std::size_t, std::less<>> per_peer_;         // by peer id
    RefusalLog refusals_;
    IdleWatch idle_;
};

}  // namespace velmarin::services

#include "services/call_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.hpp"
#include "services/catalog_server.hpp"
#include "services/connection_peers.hpp"
#include "services/refusal_log.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using Kind = CallLimits::Kind;

TEST(CallLimitsSizes, HalfTheThreadsGoToCallsWithoutATokenAndStreamsNeverTakeAllOfThem) {
    struct Case {
        std::size_t threads;
        std::size_t calls;
        std::size_t streams;
        std::size_t per_peer;
    };
    for (const auto& c : {Case{.threads = 16, .calls = 8, .streams = 6, .per_peer = 4},
                          Case{.threads = 68, .calls = 34, .streams = 26, .per_peer = 17},
                          Case{.threads = 512, .calls = 256, .streams = 192, .per_peer = 128}}) {
        SCOPED_TRACE(c.threads);
        const auto sizes = CallLimits::for_threads(c.threads);
        EXPECT_EQ(sizes.token_free_calls, c.calls);
        EXPECT_EQ(sizes.token_free_streams, c.streams);
        EXPECT_EQ(sizes.per_workstation, 32u);
        EXPECT_EQ(sizes.per_peer, c.per_peer);
        EXPECT_EQ(sizes.idle_limit, 60s);
    }
}

// One client's calls on one connection: past the budget it is the heaviest itself, refused.
constexpr std::string_view kOneConnection = "ipv4:127.0.0.1:40000";

TEST(CallLimitsWithoutToken, StreamsLeaveQuickCallsTheirShareAndPlacesComeBack) {
    CallLimits limits({.token_free_calls = 4, .token_free_streams = 3});
    std::vector<CallLimits::Held> held;
    for (int i = 0; i < 3; ++i) {
        auto place = limits.without_token(Kind::Stream, kOneConnection, [](const grpc::Status&) {});
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    const auto stream =
        limits.without_token(Kind::Stream, kOneConnection, [](const grpc::Status&) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(stream.error().error_message(),
              "this server already has 3 streams without an access token open, as many as it "
              "takes; try again once one has closed");

    auto quick = limits.without_token(Kind::Quick, kOneConnection, [](const grpc::Status&) {});
    ASSERT_TRUE(quick);
    const auto full = limits.without_token(Kind::Quick, kOneConnection, [](const grpc::Status&) {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(full.error().error_message(),
              "this server already has 4 calls without an access token open, as many as it "
              "takes; try again once one has closed");

    // The quick call's place comes back to the quick calls, a stream's to the streams.
    { auto given_back = std::move(*quick); }
    EXPECT_TRUE(limits.without_token(Kind::Quick, kOneConnection, [](const grpc::Status&) {}));
    EXPECT_FALSE(limits.without_token(Kind::Stream, kOneConnection, [](const grpc::Status&) {}));
    held.pop_back();
    EXPECT_TRUE(limits.without_token(Kind::Stream, kOneConnection, [](const grpc::Status&) {}));
}

// A workstation's channel opens its Watch right after its Authenticate, before its first call
// with the token: past the budget, a health call on the gate's connection waits a moment for a
// token to stand there, and is then the workstation's; one on a connection where none comes to
// stand, or a call that is no health call, is refused as before.
TEST(CallLimitsWithoutToken,
     AWatchPastTheBudgetIsItsWorkstationsOnceATokenComesToStandOnItsConnection) {
    CallLimits limits({.token_free_calls = 1, .token_free_streams = 1});
    const auto start = CallLimits::Clock::now();
    // Held a moment only: it does not give way.
    auto stranger = limits.place(
        {.kind = Kind::Stream, .peer = kOneConnection, .end = [](const grpc::Status&) {}}, start);
    ASSERT_TRUE(stranger);
    const int fd = 1'100'000;
    const int other_fd = fd + 1;
    const auto ticket = ConnectionPeers::note(fd, "ipv6:[fd00::7]:40000");
    const auto other_ticket = ConnectionPeers::note(other_fd, "ipv6:[fd00::8]:40000");
    const auto peer = "fd:" + std::to_string(fd);
    const auto workstation = domain::Subject::device(domain::DeviceId("reception"));

    const auto watch = [&](const std::string& on, bool health) {
        return limits.place(
            {.kind = Kind::Stream, .peer = on, .health = health, .end = [](const grpc::Status&) {}},
            start);
    };
    EXPECT_FALSE(watch("fd:" + std::to_string(other_fd), true));
    EXPECT_FALSE(watch(peer, false));
    std::jthread token([&] {
        std::this_thread::sleep_for(50ms);
        ConnectionPeers::carry(fd, ticket, workstation.to_text(), CallLimits::Clock::now() + 60s);
    });
    const auto theirs = watch(peer, true);
    EXPECT_TRUE(theirs);
    ConnectionPeers::forget(fd, ticket);
    ConnectionPeers::forget(other_fd, other_ticket);
}

// Calls on connections of their own (by peer text); a call that has to give way returns at once
// from another thread, as a cancelled call's thread does, unless its thread is `stuck`.
class Callers {
  public:
    Callers(CallLimits::Sizes sizes, bool stuck)
        : limits_(sizes),
          stuck_(stuck),
          returning_([this](std::stop_token stop) { return_ended(stop); }) {}

    // Whether a call without a token of `kind` from `peer` at `at` got a place, which it then
    // holds.
    bool call(const std::string& peer, Kind kind, CallLimits::Clock::time_point at) {
        return ask({.kind = kind, .peer = peer}, kind == Kind::Quick ? peer + " quick" : peer, at);
    }
    // Whether the call `ask`, known as `name`, got a place at `at`, which it then holds.
    bool ask(CallLimits::Ask ask, const std::string& name, CallLimits::Clock::time_point at) {
        std::unique_lock lock(mutex_);
        const auto id = next_id_++;
        lock.unlock();
        ask.end = [this, id, name](const grpc::Status& why) {
            std::lock_guard ending(mutex_);
            ended_.push_back(name);
            reasons_.push_back(why);
            if (!stuck_) {
                to_return_.push_back(id);
                changed_.notify_all();
            }
        };
        auto place = limits_.place(std::move(ask), at);
        if (!place) {
            EXPECT_EQ(place.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
            return false;
        }
        lock.lock();
        held_.emplace(id, Held{.name = name, .place = std::move(*place)});
        return true;
    }
    // The oldest call known as `name` ends of itself.
    void end(const std::string& name) {
        std::unique_lock lock(mutex_);
        const auto found = std::ranges::find_if(
            held_, [&](const auto& entry) { return entry.second.name == name; });
        ASSERT_NE(found, held_.end()) << name;
        auto ending = std::move(found->second.place);
        held_.erase(found);
        lock.unlock();
    }
    // What the calls that gave way since last asked were told.
    std::vector<std::string> take_reasons() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> told;
        for (const auto& why : std::exchange(reasons_, {})) {
            EXPECT_EQ(why.error_code(), StatusCode::RESOURCE_EXHAUSTED) << why.error_message();
            told.push_back(why.error_message());
        }
        return told;
    }
    const CallLimits& limits() const { return limits_; }
    // Whether the threads of calls that give way from now on return.
    void set_stuck(bool stuck) { stuck_ = stuck; }
    // The calls that gave way since last asked: their names.
    std::vector<std::string> take_ended() {
        std::lock_guard lock(mutex_);
        return std::exchange(ended_, {});
    }

  private:
    struct Held {
        std::string name;
        CallLimits::Held place;
    };

    void return_ended(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (changed_.wait(lock, stop, [&] { return !to_return_.empty(); })) {
            const auto id = to_return_.front();
            to_return_.erase(to_return_.begin());
            auto found = held_.find(id);
            if (found == held_.end()) {
                continue;
            }
            auto returned = std::move(found->second.place);
            held_.erase(found);
            // Given back outside this lock: the limits end calls while holding their own.
            lock.unlock();
            returned = CallLimits::Held();
            lock.lock();
        }
    }

    CallLimits limits_;
    std::atomic<bool> stuck_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Held> held_;
    std::vector<std::uint64_t> to_return_;
    std::vector<std::string> ended_;
    std::vector<grpc::Status> reasons_;
    std::jthread returning_;  // last: it runs over the members above
};

// Past the budget, the party holding the most where it and the newcomer's differ gives way (the
// oldest call of its heaviest connection), a newcomer holding nothing is always served, and a
// party that held its place a while and gave way does not take another's at once.
TEST(CallLimitsWithoutToken, ThePartyHoldingTheMostGivesWayToANewcomer) {
    struct Ask {
        std::string from;  // the transport's peer text: one connection each
        int at_ms = 0;
        bool served = true;
        std::string ends = {};  // the call that gave way to it, as take_ended() names it
        Kind kind = Kind::Stream;
        // The oldest stream `from` holds ends first, and it asks again at once: a call kept young.
        bool again = false;
    };
    struct Case {
        std::string name;
        // Streams held from the start, oldest first, after `quick` quick calls from the first.
        std::vector<std::string> holding;
        std::vector<Ask> asks;
        int quick = 0;
        // The threads of the calls that give way do not return.
        bool stuck = false;
    };
    const std::string a1 = "ipv6:[fd00:0:0:1::1]:1000";
    const std::string a1_other = "ipv6:[fd00:0:0:1::1]:1001";
    const std::string a2 = "ipv6:[fd00:0:0:1::2]:1000";
    const std::string a3 = "ipv6:[fd00:0:0:1::3]:1000";
    const std::string a4 = "ipv6:[fd00:0:0:1::4]:1000";
    const std::string b1 = "ipv6:[fd00:0:0:2::1]:1000";
    const auto v4 = [](int host, int port = 1) {
        return "ipv4:10.0.0." + std::to_string(host) + ":" + std::to_string(port);
    };
    const std::vector<Case> cases{
        {.name = "one /64 holding the whole budget gives way to another /64",
         .holding = {a1, a1, a2, a3},
         .asks = {{.from = b1, .at_ms = 1000, .ends = a1}}},
        {.name = "and to a newcomer of its own /64 from an address holding nothing",
         .holding = {a1, a1, a2, a3},
         .asks = {{.from = a4, .at_ms = 1000, .ends = a1}}},
        {.name = "the heaviest address's oldest call gives way, whichever its connection",
         .holding = {a1_other, a1, a1, a2},
         .asks = {{.from = b1, .at_ms = 1000, .ends = a1_other}}},
        {.name = "two parties at their share: a newcomer is served, the one changed least lately "
                 "gives way",
         .holding = {v4(1), v4(1), v4(2), v4(2)},
         .asks = {{.from = v4(3), .at_ms = 1000, .ends = v4(1)}}},
        {.name = "a party holding as much as the heaviest is refused, on any of its connections",
         .holding = {v4(1), v4(1), v4(2), v4(2)},
         .asks = {{.from = v4(1), .at_ms = 2000, .served = false},
                  {.from = v4(2, 2), .at_ms = 2000, .served = false}}},
        {.name = "a party holding one fewer than the heaviest is refused",
         .holding = {v4(1), v4(1), v4(2), v4(3)},
         .asks = {{.from = v4(2), .at_ms = 2000, .served = false}}},
        {.name = "a party holding two fewer is served",
         .holding = {v4(1), v4(1), v4(1), v4(2)},
         .asks = {{.from = v4(2), .at_ms = 1000, .ends = v4(1)}}},
        {.name = "a newcomer holding nothing is served once the heaviest's oldest call has had its "
                 "turn, not before",
         .holding = {v4(1), v4(2), v4(3), v4(4)},
         .asks = {{.from = v4(5), .served = false}, {.from = v4(5), .at_ms = 1000, .ends = v4(1)}}},
        {.name = "a party whose calls are all young gives way once it has held calls a while",
         .holding = {a1, a1, a1, b1},
         .asks = {{.from = a1, .at_ms = 900, .again = true},
                  {.from = a1, .at_ms = 900, .again = true},
                  {.from = a1, .at_ms = 900, .again = true},
                  {.from = v4(1), .at_ms = 1100, .ends = a1}}},
        {.name = "parties holding one each: every newcomer is served, none takes a place back",
         .holding = {v4(1), v4(2), v4(3), v4(4)},
         .asks = {{.from = v4(5), .at_ms = 2000, .ends = v4(1)},
                  {.from = v4(1, 2), .at_ms = 2100, .served = false},
                  {.from = v4(6), .at_ms = 2200, .ends = v4(2)},
                  {.from = v4(2, 2), .at_ms = 2300, .served = false},
                  {.from = v4(1, 3), .at_ms = 2400, .served = false}}},
        {.name = "past the streams' budget a stream gives way, not an older quick call; past the "
                 "calls' budget the oldest call",
         .holding = {a1, a1, a1, a1, a1, a1},
         .asks = {{.from = b1, .at_ms = 1000, .ends = a1},
                  {.from = b1, .at_ms = 1000, .ends = a1 + " quick", .kind = Kind::Quick}},
         .quick = 2},
        {.name = "a call that gave way and is not back within a while leaves its newcomer "
                 "refused, and no other gives way while it is giving way to a newcomer from a "
                 "/64 holding more than one",
         .holding = {a1, a1, a2, a3},
         .asks = {{.from = b1, .at_ms = 1000, .served = false, .ends = a1},
                  {.from = a4, .at_ms = 1000, .served = false}},
         .stuck = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Callers callers({.token_free_calls = 6, .token_free_streams = 4}, c.stuck);
        const auto start = CallLimits::Clock::now();
        for (std::size_t i = 0; i < c.holding.size(); ++i) {
            ASSERT_TRUE(
                callers.call(c.holding[i], int(i) < c.quick ? Kind::Quick : Kind::Stream, start));
        }
        for (const auto& ask : c.asks) {
            SCOPED_TRACE(ask.from);
            if (ask.again) {
                callers.end(ask.from);
            }
            EXPECT_EQ(
                callers.call(ask.from, ask.kind, start + std::chrono::milliseconds(10 + ask.at_ms)),
                ask.served);
            EXPECT_EQ(callers.take_ended(), ask.ends.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{ask.ends});
            // The call that gave way is told which bound: the budget's refusal.
            const auto told = callers.take_reasons();
            ASSERT_EQ(told.size(), ask.ends.empty() ? 0U : 1U);
            for (const auto& why : told) {
                EXPECT_TRUE(why == callers.limits().refusal(Kind::Stream).error_message() ||
                            why == callers.limits().refusal(Kind::Quick).error_message())
                    << why;
            }
        }
    }
}

// Parties holding many, giving way to each other as their young calls end and are asked again,
// can keep every place of calls giving way taken (a sixteenth of the budget): a newcomer from a
// /64 holding at most one is served all the same, from as many places again kept for such, and
// past those it is refused as before.
TEST(CallLimitsWithoutToken, PartiesGivingWayToEachOtherLeaveANewcomerItsPlace) {
    Callers callers({.token_free_calls = 16, .token_free_streams = 16}, /*stuck=*/true);
    const std::string a = "ipv6:[fd00:0:0:1::1]:1000";
    const std::string b = "ipv6:[fd00:0:0:2::1]:1000";
    const std::string c = "ipv6:[fd00:0:0:3::1]:1000";
    const auto newcomer = [](int host) { return "ipv4:10.0.0." + std::to_string(host) + ":1"; };
    const auto start = CallLimits::Clock::now();
    const auto later = start + std::chrono::milliseconds(1100);
    for (const auto& [peer, count] : {std::pair{a, 9}, std::pair{b, 5}, std::pair{c, 2}}) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(callers.call(peer, Kind::Stream, start));
        }
    }
    // b takes a's oldest place; that call's thread is not back in time, and it keeps the one
    // place of calls giving way.
    EXPECT_FALSE(callers.call(b, Kind::Stream, later));
    EXPECT_EQ(callers.take_ended(), std::vector<std::string>{a});
    EXPECT_FALSE(callers.call(c, Kind::Stream, later)) << "c holds two: the few are taken";
    EXPECT_EQ(callers.take_ended(), std::vector<std::string>{});

    callers.set_stuck(false);
    EXPECT_TRUE(callers.call(newcomer(1), Kind::Stream, later));
    EXPECT_EQ(callers.take_ended(), std::vector<std::string>{a});
    callers.set_stuck(true);
    EXPECT_FALSE(callers.call(newcomer(2), Kind::Stream, later));
    EXPECT_EQ(callers.take_ended(), std::vector<std::string>{a});
    EXPECT_FALSE(callers.call(newcomer(3), Kind::Stream, later)) << "those kept are taken too";
    EXPECT_EQ(callers.take_ended(), std::vector<std::string>{});
}

// A party whose call gave way asks as one holding a call for the memory's time from its first
// give-way, not from its latest: one holding calls again and giving way every 10 s, as a client
// retrying at a steady pace does, comes in as any newcomer one memory after it first gave way.
TEST(CallLimitsWithoutToken, APartyGivingWayAtASteadyPaceIsWeighedWithoutTheMemoryOneMemoryLater) {
    Callers callers({.token_free_calls = 4, .token_free_streams = 4}, /*stuck=*/false);
    const auto party = [](int host) { return "ipv4:10.0.0." + std::to_string(host) + ":1"; };
    const auto retrying = party(1);
    // It gives way at first_gave_way + 300 ms, after three others.
    const auto first_gave_way = std::chrono::milliseconds(2'000);
    struct Step {
        std::string from;
        std::chrono::milliseconds at;
        bool ends_of_itself = false;  // `from`'s oldest call ends; else `from` asks
        bool served = true;
        std::string gives_way = {};
    };
    const auto memory =
        std::chrono::duration_cast<std::chrono::milliseconds>(CallLimits::kGaveWayMemory);
    const std::vector<Step> steps{
        {.from = party(2), .at = 0ms},
        {.from = party(3), .at = 0ms},
        {.from = party(4), .at = 0ms},
        {.from = retrying, .at = 0ms},
        // Past the budget, each holding one: the newcomer holding nothing takes a place.
        {.from = party(5), .at = first_gave_way, .gives_way = party(2)},
        {.from = party(6), .at = first_gave_way + 100ms, .gives_way = party(3)},
        {.from = party(7), .at = first_gave_way + 200ms, .gives_way = party(4)},
        {.from = party(8), .at = first_gave_way + 300ms, .gives_way = retrying},
        // It comes back, holds two where room was made, and gives way again, every 10 s.
        {.from = party(5), .at = 11'000ms, .ends_of_itself = true},
        {.from = party(6), .at = 11'000ms, .ends_of_itself = true},
        {.from = retrying, .at = 11'000ms},
        {.from = retrying, .at = 11'000ms},
        {.from = party(9), .at = 12'000ms, .gives_way = retrying},
        {.from = party(7), .at = 21'000ms, .ends_of_itself = true},
        {.from = retrying, .at = 21'000ms},
        {.from = party(10), .at = 22'000ms, .gives_way = retrying},
        {.from = retrying, .at = 30'000ms, .ends_of_itself = true},
        {.from = party(11), .at = 30'000ms},
        // Beside parties holding one each, it still asks as one holding one: refused.
        {.from = retrying, .at = first_gave_way + 300ms + memory - 100ms, .served = false},
        // One memory after its first give-way it asks as one holding nothing, and the place held
        // longest gives way to it.
        {.from = retrying, .at = first_gave_way + 300ms + memory + 100ms, .gives_way = party(8)},
    };
    const auto start = CallLimits::Clock::now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.from + " at " + std::to_string(step.at.count()) + " ms");
        if (step.ends_of_itself) {
            callers.end(step.from);
            continue;
        }
        EXPECT_EQ(callers.call(step.from, Kind::Stream, start + step.at), step.served);
        EXPECT_EQ(callers.take_ended(), step.gives_way.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{step.gives_way});
    }
}

// A workstation's calls are its own while its token stands: the token each came with, or a later
// one the gate saw on its connection. Within its bound, a call on the connection carrying its
// newest token is served and one carrying an older token gives way; a health call on a connection
// carrying its token is its own, not a stranger's.
TEST(CallLimitsPerWorkstation, ACallIsItsWorkstationsOnlyWhileItsTokenStands) {
    // The gate's connections: 0 and 1 a thief's, 2 the workstation's own, 3 and 4 strangers', 5
    // another of the workstation's address.
    const std::vector<std::string> addresses{"ipv4:10.0.5.1:1000", "ipv4:10.0.5.1:1001",
                                             "ipv4:10.0.0.2:1000", "ipv4:10.0.0.3:1000",
                                             "ipv4:10.0.0.4:1000", "ipv4:10.0.0.2:1001"};
    constexpr int kFirstEnds = 30'000;    // the stolen token
    constexpr int kRenewedEnds = 60'000;  // the workstation's newer one
    struct Step {
        std::string call;  // empty: the gate sees a token of the workstation on `on`
        int on = 0;
        int at_ms = 0;
        // When the token the call carries, or the one the gate sees, ends; none: no token.
        std::optional<int> token_ends_ms = {};
        bool health = false;
        bool served = true;
        std::string ends = {};
        // What the call that gave way was told, where not the workstation's bound.
        std::string told = {};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {.name = "a call whose token ended is its address's, beside the workstation's and among "
                 "the calls without a token",
         .steps = {{.call = "thief 1", .on = 0, .token_ends_ms = kFirstEnds},
                   {.call = "thief 2", .on = 1, .token_ends_ms = kFirstEnds},
                   {.call = "own", .on = 2, .at_ms = 31'000, .token_ends_ms = kRenewedEnds},
                   {.call = "stranger",
                    .on = 3,
                    .at_ms = 31'000,
                    .ends = "thief 1",
                    .told = "this server already has 2 calls without an access token open, as "
                            "many as it takes; try again once one has closed"}}},
        {.name = "renewed on its connection, a call stays its workstation's",
         .steps = {{.call = "first", .on = 0, .token_ends_ms = kFirstEnds},
                   {.call = "", .on = 0, .at_ms = 20'000, .token_ends_ms = kRenewedEnds},
                   {.call = "own", .on = 2, .at_ms = 31'000, .token_ends_ms = kRenewedEnds},
                   {.call = "own again",
                    .on = 2,
                    .at_ms = 31'000,
                    .token_ends_ms = kRenewedEnds,
                    .served = false}}},
        {.name = "on the connection carrying the newest token a call is served, the oldest call of "
                 "a connection carrying an older one gives way",
         .steps = {{.call = "thief 1", .on = 0, .token_ends_ms = kFirstEnds},
                   {.call = "thief 2", .on = 0, .at_ms = 10, .token_ends_ms = kFirstEnds},
                   {.call = "own",
                    .on = 2,
                    .at_ms = 20'000,
                    .token_ends_ms = kRenewedEnds,
                    .ends = "thief 1"}}},
        {.name = "a thief cannot renew: on a connection carrying an older token it is refused",
         .steps = {{.call = "own 1", .on = 2, .token_ends_ms = kRenewedEnds},
                   {.call = "own 2", .on = 2, .at_ms = 10, .token_ends_ms = kRenewedEnds},
                   {.call = "thief",
                    .on = 0,
                    .at_ms = 20,
                    .token_ends_ms = kFirstEnds,
                    .served = false}}},
        {.name = "among connections whose tokens are as new, one holding nothing is served",
         .steps =
             {{.call = "thief 1", .on = 0, .token_ends_ms = kFirstEnds},
              {.call = "thief 2", .on = 0, .at_ms = 10, .token_ends_ms = kFirstEnds},
              {.call = "own", .on = 2, .at_ms = 20, .token_ends_ms = kFirstEnds, .ends = "thief 1"},
              {.call = "own again",
               .on = 2,
               .at_ms = 30,
               .token_ends_ms = kFirstEnds,
               .served = false}}},
        {.name = "a watch without a token on a connection carrying the workstation's token is not "
                 "a stranger's",
         .steps = {{.call = "", .on = 2, .token_ends_ms = kFirstEnds},
                   {.call = "watch", .on = 2, .health = true},
                   {.call = "stranger 1", .on = 3},
                   {.call = "stranger 2", .on = 4},
                   {.call = "neighbour",
                    .on = 5,
                    .at_ms = 1500,
                    .ends = "stranger 1",
                    .told = "this server already has 2 calls without an access token open, as "
                            "many as it takes; try again once one has closed"}}},
        {.name = "once that token has ended, the watch is its address's",
         .steps = {{.call = "", .on = 2, .token_ends_ms = 1000},
                   {.call = "watch", .on = 2, .health = true},
                   {.call = "stranger", .on = 3},
                   {.call = "neighbour", .on = 5, .at_ms = 1500, .served = false}}},
        {.name = "a watch opened before the token stands on its connection is the workstation's "
                 "once it does",
         .steps = {{.call = "watch", .on = 2, .health = true},
                   {.call = "stranger 1", .on = 3},
                   {.call = "", .on = 2, .at_ms = 10, .token_ends_ms = kFirstEnds},
                   {.call = "stranger 2", .on = 4, .at_ms = 20}}},
        {.name = "a workstation's health calls are not counted among its calls",
         .steps = {{.call = "own 1", .on = 2, .token_ends_ms = kFirstEnds},
                   {.call = "own 2", .on = 2, .token_ends_ms = kFirstEnds},
                   {.call = "watch", .on = 2, .token_ends_ms = kFirstEnds, .health = true}}},
    };
    const domain::Subject workstation = domain::Subject::device(domain::DeviceId("reception"));
    int next_fd = 1'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Callers callers({.token_free_calls = 2, .token_free_streams = 2, .per_workstation = 2},
                        false);
        std::vector<std::pair<int, std::uint64_t>> connections;
        for (const auto& address : addresses) {
            const int fd = next_fd++;
            connections.emplace_back(fd, ConnectionPeers::note(fd, address));
        }
        const auto start = CallLimits::Clock::now();
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.call);
            const auto at = start + std::chrono::milliseconds(step.at_ms);
            const auto [fd, ticket] = connections.at(std::size_t(step.on));
            if (step.call.empty()) {
                ConnectionPeers::carry(fd, ticket, workstation.to_text(),
                                       start + std::chrono::milliseconds(*step.token_ends_ms));
                continue;
            }
            const auto peer = "fd:" + std::to_string(fd);
            CallLimits::Ask ask{.kind = Kind::Stream, .peer = peer, .health = step.health};
            if (step.token_ends_ms) {
                ask.caller = workstation;
                ask.left = std::chrono::milliseconds(*step.token_ends_ms - step.at_ms);
            }
            EXPECT_EQ(callers.ask(std::move(ask), step.call, at), step.served);
            EXPECT_EQ(callers.take_ended(), step.ends.empty()
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{step.ends});
            // The call that gave way is told which bound.
            EXPECT_EQ(callers.take_reasons(),
                      step.ends.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{step.told.empty() ? "this workstation already "
                                                                         "has 2 calls open"
                                                                       : step.told});
        }
        for (const auto& [fd, ticket] : connections) {
            ConnectionPeers::forget(fd, ticket);
        }
    }
}

TEST(RefusalLog, WarnsAtOnceThenOnceAMinuteWithTheCountSinceTheLastWarning) {
    auto sink = app::testing::FakeLogSink::install();
    constexpr std::string_view kMessage = "gRPC calls were refused for want of threads";
    RefusalLog refusals;
    const auto start = RefusalLog::Clock::now();

    refusals.note(RefusalLog::Cause::WithoutToken, start);
    ASSERT_EQ(sink->with_message(kMessage).size(), 1u);
    EXPECT_EQ(sink->with_message(kMessage)[0].level, domain::log::Level::Warn);
    EXPECT_EQ(sink->with_message(kMessage)[0].field("refused"), "1");

    refusals.note(RefusalLog::Cause::WithoutToken, start + 10s);
    refusals.note(RefusalLog::Cause::OneWorkstation, start + 20s);
    refusals.note(RefusalLog::Cause::Transport, start + 30s);
    refusals.report(start + 59s);
    EXPECT_EQ(sink->with_message(kMessage).size(), 1u);

    refusals.report(start + 61s);
    const auto warned = sink->with_message(kMessage);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[1].field("refused"), "3");
    EXPECT_EQ(warned[1].field("without_token"), "1");
    EXPECT_EQ(warned[1].field("one_workstation"), "1");
    EXPECT_EQ(warned[1].field("no_thread_left"), "1");

    // Nothing refused since: nothing to say, however long it has been.
    refusals.report(start + 200s);
    EXPECT_EQ(sink->with_message(kMessage).size(), 2u);
    app::testing::FakeLogSink::uninstall();
}

// Workstations by their token: "Bearer <id>" is the workstation <id>, "Bearer owner" the owner.
class WorkstationTokens final : public app::TokenAuthority {
  public:
    std::expected<app::IssuedToken, domain::TokenError> issue(const domain::Subject&) override {
        return std::unexpected(domain::TokenError::rejected());
    }
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        if (token == "owner") {
            return domain::Subject::owner();
        }
        return domain::Subject::device(domain::DeviceId(std::string(token)));
    }
};

// Model downloads that stay open until the test lets them end; model lists answered at once.
class HeldDownloads final : public Catalog {
  public:
    grpc::Status list_models(Call&, const v1::ListModelsRequest&,
                             v1::ListModelsResponse&) override {
        return grpc::Status::OK;
    }
    grpc::Status ensure_model(Call&, const v1::EnsureModelRequest&,
                              grpc::ServerWriterInterface<v1::ModelProgress>&) override {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --holding_;
        return grpc::Status::OK;
    }

    bool wait_holding(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, velmarin::testing::kEventLimit,
                                 [&] { return holding_ == count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool released_ = false;
};

TEST(CallLimitsPerWorkstation, OneWorkstationIsRefusedBeyondItsShareAndOthersAreServed) {
    auto handler = std::make_shared<HeldDownloads>();
    auto limits = std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 4, .token_free_streams = 3, .per_workstation = 2});
    CatalogServer server(handler, std::make_shared<WorkstationTokens>(), limits);
    testing_support::Loopback loopback({&server});
    auto stub = v1::Catalog::NewStub(loopback.channel());

    const auto as = [](const std::string& token) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token);
        context->set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
        return context;
    };
    // Each held download on a thread of its own, as the workstation's client would hold it.
    std::vector<std::jthread> downloads;
    std::vector<grpc::Status> ends(3);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto token = i < 2 ? std::string("reception") : std::string("owner");
        downloads.emplace_back([&, i, token] {
            auto context = as(token);
            auto reader = stub->EnsureModel(context.get(), v1::EnsureModelRequest());
            v1::ModelProgress progress;
            while (reader->Read(&progress)) {
            }
            ends[i] = reader->Finish();
        });
    }
    // The owner's call is not a workstation's and counts against nobody's share.
    ASSERT_TRUE(handler->wait_holding(3));

    v1::ListModelsResponse models;
    const auto refused = stub->ListModels(as("reception").get(), {}, &models);
    EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "this workstation already has 2 calls open");
    const auto other = stub->ListModels(as("consulting-room").get(), {}, &models);
    EXPECT_TRUE(other.ok()) << other.error_message();

    handler->release();
    downloads.clear();
    for (const auto& end : ends) {
        EXPECT_TRUE(end.ok()) << end.error_message();
    }
    const auto again = stub->ListModels(as("reception").get(), {}, &models);
    EXPECT_TRUE(again.ok()) << again.error_message();
}

}  // namespace
}  // namespace velmarin::services

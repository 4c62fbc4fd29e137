#include "server/front_door/stream_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gate_rig.hpp"
#include "server/front_door/frame_check.hpp"

namespace velmarin::server {
namespace {

using Clock = StreamLedger::Clock;
using namespace std::chrono_literals;

using testing::frame;
using testing::kPreface;

constexpr std::string_view kClientFull = "more streams open from one client than any client holds";
constexpr std::string_view kMostOpen =
    "the most streams open of any client while the server was full";
constexpr std::string_view kOpenedTooFast = "streams opened faster than any client opens them";
constexpr std::string_view kResets = "streams reset faster than any client resets them";
constexpr std::string_view kMostResets =
    "the most resets of any client while the server's resets were spent";

// Connections of several clients to one listener, each opening streams in turn.
class Listener {
  public:
    explicit Listener(FrameLimits limits)
        : start_(Clock::now()), ledger_(std::make_shared<StreamLedger>(limits, start_)) {}

    // A new connection of `client`, made now; its index.
    std::size_t connect(const std::string& client) {
        connections_.push_back(
            std::make_unique<FrameCheck>(ledger_, ledger_->client(client, now_), now_));
        connections_.back()->set_owner(connections_.size() - 1);
        next_stream_.push_back(1);
        unchecked_.emplace_back();
        connections_.back()->from_client(kPreface, now_);
        return connections_.size() - 1;
    }
    void wait(std::chrono::seconds time) { now_ += time; }
    Clock::time_point now() const { return now_; }
    // Opens `count` streams on connection `at`; the first fault.
    std::optional<std::string_view> open(std::size_t at, int count) {
        for (int i = 0; i < count; ++i) {
            const auto stream = next_stream_[at];
            next_stream_[at] += 2;
            if (auto fault = from_client(at, frame(0x1, 0x4, stream, 10))) {
                return fault;
            }
        }
        return std::nullopt;
    }
    // Opens a stream on connection `at` and resets it, `count` times, from the client's side or
    // the server's; the first fault.
    std::optional<std::string_view> reset(std::size_t at, int count, bool by_server) {
        for (int i = 0; i < count; ++i) {
            const auto stream = next_stream_[at];
            next_stream_[at] += 2;
            auto& check = *connections_[at];
            auto fault = from_client(at, frame(0x1, 0x4, stream, 10));
            if (!fault) {
                const auto reset = frame(0x3, 0, stream, 4);
                fault = by_server ? check.from_server(reset, now_) : from_client(at, reset);
            }
            if (fault) {
                return fault;
            }
        }
        return std::nullopt;
    }
    // The server starts answering the last `count` streams opened on connection `at`, then
    // sends DATA that spends the connection's whole window: each answer is held back.
    std::optional<std::string_view> answer_into_closed_window(std::size_t at, int count) {
        auto& check = *connections_[at];
        const auto last = next_stream_[at] - 2;
        std::optional<std::string_view> fault;
        for (int i = 0; i < count && !fault; ++i) {
            fault = check.from_server(frame(0x1, 0x4, last - 2 * std::uint32_t(i), 3), now_);
        }
        return fault ? fault : check.from_server(frame(0x0, 0, last, 65'535), now_);
    }
    std::optional<std::string_view> due(std::size_t at) { return connections_[at]->due(now_); }
    bool waits(std::size_t at) const { return connections_[at]->waits(); }
    // The connections whose waiting stream the ledger lets through now, in turn, each resumed.
    std::vector<std::size_t> let_through() {
        std::vector<std::size_t> through;
        for (auto* check : ledger_->let_through(now_)) {
            EXPECT_EQ(check->resume(now_), std::nullopt);
            const auto at = check->owner();
            through.push_back(at);
            EXPECT_EQ(from_client(at, std::exchange(unchecked_[at], {})), std::nullopt);
        }
        return through;
    }
    // The client's bytes, as the relay gives them: those after a stream that waits for a token
    // are kept until the ledger lets it through.
    std::optional<std::string_view> from_client(std::size_t at, const std::string& bytes) {
        if (connections_[at]->waits()) {
            unchecked_[at] += bytes;
            return std::nullopt;
        }
        std::size_t taken = 0;
        const auto fault = connections_[at]->from_client(bytes, now_, &taken);
        unchecked_[at] += bytes.substr(taken);
        return fault;
    }
    void close(std::size_t at) { connections_[at].reset(); }

    Clock::time_point start_;
    std::shared_ptr<StreamLedger> ledger_;

  private:
    Clock::time_point now_ = start_;
    std::vector<std::unique_ptr<FrameCheck>> connections_;
    std::vector<std::uint32_t> next_stream_;
    std::vector<std::string> unchecked_;
};

TEST(StreamLedger, TheStreamsOfOneClientAreCountedOverAllItsConnections) {
    Listener listener(FrameLimits{});
    const auto first = listener.connect("192.0.2.1");
    const auto second = listener.connect("192.0.2.1");
    const auto third = listener.connect("192.0.2.1");
    const auto other = listener.connect("192.0.2.2");
    EXPECT_EQ(listener.open(first, 32), std::nullopt);
    EXPECT_EQ(listener.open(second, 32), std::nullopt);
    EXPECT_EQ(listener.open(other, 32), std::nullopt);
    EXPECT_FALSE(listener.ledger_->take_cut_off());
    // The client is full: its connection holding the most goes, not the one asking, and its
    // streams are given back at once.
    EXPECT_EQ(listener.open(third, 1), std::nullopt);
    EXPECT_TRUE(listener.ledger_->take_cut_off());
    EXPECT_EQ(listener.due(first), kClientFull);
    EXPECT_EQ(listener.due(second), std::nullopt);
    EXPECT_EQ(listener.ledger_->open(), 65);
}

TEST(StreamLedger, AFullListenerCutsOffTheClientHoldingTheMost) {
    Listener listener(FrameLimits{.streams_per_client = 8, .streams_per_listener = 12});
    const auto flood = listener.connect("198.51.100.7");
    const auto flood_again = listener.connect("198.51.100.7");
    const auto workstation = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.open(flood, 5), std::nullopt);
    EXPECT_EQ(listener.open(flood_again, 3), std::nullopt);
    EXPECT_EQ(listener.open(workstation, 4), std::nullopt);
    EXPECT_FALSE(listener.ledger_->take_cut_off());
    // Full: a newcomer holding little is served, and the flood's fullest connection goes.
    const auto newcomer = listener.connect("192.0.2.2");
    EXPECT_EQ(listener.open(newcomer, 1), std::nullopt);
    EXPECT_TRUE(listener.ledger_->take_cut_off());
    EXPECT_EQ(listener.due(flood), kMostOpen);
    EXPECT_EQ(listener.due(flood_again), std::nullopt);
    EXPECT_EQ(listener.ledger_->open(), 8);
    // A client holding the most of a full listener that asks for more is refused itself.
    EXPECT_EQ(listener.open(flood_again, 4), std::nullopt);
    EXPECT_EQ(listener.open(flood_again, 1), kMostOpen);
    EXPECT_FALSE(listener.ledger_->take_cut_off());
    EXPECT_EQ(listener.due(workstation), std::nullopt);
    EXPECT_EQ(listener.due(newcomer), std::nullopt);
}

// Every local program reaches a sidecar from 127.0.0.1: a flood from the owner's own address
// loses its connections or waits for the client's tokens, and the owner's settled connection
// keeps being served, first.
TEST(StreamLedger, AFloodFromTheWorkstationsAddressLeavesTheWorkstationServed) {
    Listener listener(FrameLimits{.streams_per_client = 8,
                                  .open_burst = 20,
                                  .opens_per_second = 1,
                                  .reset_burst = 10,
                                  .resets_per_second = 1});
    const auto owner = listener.connect("127.0.0.1");
    listener.wait(20s);
    EXPECT_EQ(listener.open(owner, 2), std::nullopt);
    // The flood holds all the client may hold: the owner's next stream cuts it off.
    const auto holding = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(holding, 6), std::nullopt);
    EXPECT_EQ(listener.open(owner, 1), std::nullopt);
    EXPECT_TRUE(listener.ledger_->take_cut_off());
    EXPECT_EQ(listener.due(holding), kClientFull);
    // The flood spends the client's opens and resets: the connection that reset too much is
    // closed. New streams now wait for the client's tokens, the owner's first, its connection
    // being settled; nothing more of a waiting connection is read meanwhile.
    const auto resetting = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.reset(resetting, 11, true), kResets);
    EXPECT_EQ(listener.reset(owner, 1, false), std::nullopt);
    EXPECT_TRUE(listener.waits(owner));
    const auto again = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(again, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(again));
    EXPECT_EQ(listener.open(owner, 1), std::nullopt);
    const auto more = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(more, 1), std::nullopt);
    EXPECT_TRUE(listener.let_through().empty());
    // The owner's call opens, and is cancelled past the client's spent resets; its next call
    // goes first again.
    listener.wait(1s);
    EXPECT_EQ(listener.let_through(), std::vector<std::size_t>{owner});
    EXPECT_TRUE(listener.waits(owner));
    listener.wait(1s);
    EXPECT_EQ(listener.let_through(), std::vector<std::size_t>{owner});
    EXPECT_FALSE(listener.waits(owner));
    listener.wait(1s);
    EXPECT_EQ(listener.let_through(), std::vector<std::size_t>{again});
    // Its next stream waits again, behind the one that waited before it; one that waits as
    // long as the hold limit is closed.
    EXPECT_EQ(listener.open(again, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(again));
    listener.wait(4s);
    EXPECT_EQ(listener.due(more), kOpenedTooFast);
    EXPECT_EQ(listener.due(again), std::nullopt);
    EXPECT_EQ(listener.let_through(), std::vector<std::size_t>{again});
    EXPECT_EQ(listener.due(owner), std::nullopt);
}

// A connection that alone took more than one connection's worth of the client's allowance does
// not wait for the next token: it is closed, and the client's other connections wait.
TEST(StreamLedger, AConnectionThatSpentTheAllowanceAloneIsClosedNotHeld) {
    Listener listener(FrameLimits{.open_burst = 40, .opens_per_second = 1});
    const auto flood = listener.connect("127.0.0.1");
    const auto other = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.reset(flood, 40, false), std::nullopt);
    EXPECT_EQ(listener.open(flood, 1), kOpenedTooFast);
    EXPECT_EQ(listener.open(other, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(other));
}

// A flood that shares out the client's rate over several connections, each with its share, is
// not light, however long its connections last: it neither goes first nor resets past the
// client's allowance.
TEST(StreamLedger, AFloodSpreadOverConnectionsGetsNoStanding) {
    Listener listener(FrameLimits{.reset_burst = 10, .resets_per_second = 4});
    std::vector<std::size_t> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(listener.connect("127.0.0.1"));
    }
    std::optional<std::string_view> fault;
    for (int second = 0; second < 20 && !fault; ++second) {
        for (const auto at : flood) {
            if (!fault) {
                fault = listener.reset(at, 2, true);
            }
        }
        listener.wait(1s);
    }
    EXPECT_EQ(fault, kResets);
}

// Many addresses, each within its own allowance, share the listener's: past it, their streams
// wait and are let through a client at a time, a settled workstation's first.
TEST(StreamLedger, TheListenersOpeningsAreSharedInTurn) {
    Listener listener(FrameLimits{.listener_open_burst = 2, .listener_opens_per_second = 1});
    const auto workstation = listener.connect("192.0.2.1");
    listener.wait(20s);
    std::vector<std::size_t> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(listener.connect("198.51.100." + std::to_string(i + 1)));
        EXPECT_EQ(listener.open(flood.back(), 1), std::nullopt);
    }
    EXPECT_FALSE(listener.waits(flood[0]));
    EXPECT_FALSE(listener.waits(flood[1]));
    EXPECT_TRUE(listener.waits(flood[2]));
    EXPECT_EQ(listener.open(workstation, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(workstation));
    // A client whose own allowance is whole waits as well while others wait for the listener.
    const auto late = listener.connect("198.51.100.9");
    EXPECT_EQ(listener.open(late, 1), std::nullopt);
    std::vector<std::size_t> order;
    for (int second = 0; second < 4; ++second) {
        listener.wait(1s);
        for (const auto at : listener.let_through()) {
            order.push_back(at);
        }
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{workstation, flood[2], flood[3], late}));
    // All through: a new stream opens at once again when the listener has a token.
    listener.wait(1s);
    EXPECT_EQ(listener.open(flood[0], 1), std::nullopt);
    EXPECT_FALSE(listener.waits(flood[0]));
}

// Answers a client's windows hold back each keep a thread and their bytes in the transport: a few
// are held back now and then, many are closed, the flood's before a workstation's.
TEST(StreamLedger, AnswersHeldBackByWindowsAreBounded) {
    Listener listener(FrameLimits{.blocked_answers_per_client = 4,
                                  .blocked_answers_per_listener = 6});
    const auto first = listener.connect("198.51.100.1");
    const auto second = listener.connect("198.51.100.2");
    const auto workstation = listener.connect("192.0.2.1");
    for (const auto at : {first, second}) {
        EXPECT_EQ(listener.open(at, 3), std::nullopt);
        EXPECT_EQ(listener.answer_into_closed_window(at, 3), std::nullopt);
    }
    EXPECT_FALSE(listener.ledger_->take_cut_off());
    // One more answer held back passes the listener's bound: a client holding back the most
    // loses a connection, not the workstation.
    EXPECT_EQ(listener.open(workstation, 1), std::nullopt);
    EXPECT_EQ(listener.answer_into_closed_window(workstation, 1), std::nullopt);
    EXPECT_TRUE(listener.ledger_->take_cut_off());
    EXPECT_NE(listener.due(first).has_value(), listener.due(second).has_value());
    EXPECT_EQ(listener.due(workstation), std::nullopt);
    // One connection holding back more than a client may is closed itself.
    const auto greedy = listener.connect("203.0.113.9");
    EXPECT_EQ(listener.open(greedy, 5), std::nullopt);
    EXPECT_EQ(listener.answer_into_closed_window(greedy, 5),
              "the most answers held back by a client's windows while it held back more than any "
              "client does");
}

TEST(StreamLedger, ResetsOfManyClientsAreBoundedForTheListener) {
    // 200 addresses each resetting within its own allowance, by its own hand and the server's.
    const FrameLimits limits;
    Listener listener(limits);
    int allowed = 0;
    int closed = 0;
    int closed_when_picked = 0;
    std::vector<std::size_t> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(listener.connect("127.0.0." + std::to_string(i)));
    }
    for (int round = 0; round < 9; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i] == SIZE_MAX) {
                continue;
            }
            for (int n = 0; n < 10; ++n) {
                if (const auto fault = listener.reset(clients[i], 1, n % 2 == 0)) {
                    EXPECT_EQ(*fault, kMostResets);
                    ++closed;
                    clients[i] = SIZE_MAX;
                    break;
                }
                ++allowed;
            }
            if (listener.ledger_->take_cut_off()) {
                for (auto& other : clients) {
                    if (other != SIZE_MAX && listener.due(other)) {
                        other = SIZE_MAX;
                        ++closed;
                        ++closed_when_picked;
                    }
                }
            }
        }
    }
    // Past the listener's burst, every reset let through costs another client a connection.
    EXPECT_LE(allowed, limits.listener_reset_burst + closed_when_picked);
    EXPECT_GE(closed, 190);
}

TEST(StreamLedger, AClientThatResetsLittleKeepsItsConnectionWhenTheListenerIsSpent) {
    Listener listener(FrameLimits{.listener_reset_burst = 20});
    const auto flood = listener.connect("198.51.100.7");
    const auto workstation = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.reset(workstation, 1, false), std::nullopt);
    EXPECT_EQ(listener.reset(flood, 19, true), std::nullopt);
    EXPECT_EQ(listener.reset(workstation, 1, false), std::nullopt);
    EXPECT_TRUE(listener.ledger_->take_cut_off());
    EXPECT_EQ(listener.due(flood), kMostResets);
    EXPECT_EQ(listener.due(workstation), std::nullopt);
    // Once the flood is gone, the workstation is the one that resets the most.
    listener.close(flood);
    EXPECT_EQ(listener.reset(workstation, 1, false), kMostResets);
}

TEST(StreamLedger, AllowancesComeBackWithTimeAndIdleClientsAreForgotten) {
    Listener listener(FrameLimits{.reset_burst = 10, .resets_per_second = 5});
    auto& ledger = *listener.ledger_;
    const auto first = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.reset(first, 10, false), std::nullopt);
    EXPECT_EQ(listener.reset(first, 1, false), kResets);
    // Another connection of the client has what the first left, and no more.
    listener.wait(1s);
    const auto second = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.reset(second, 5, false), std::nullopt);
    EXPECT_EQ(listener.reset(second, 1, false), kResets);
    // Not forgotten while a connection holds it, nor while its allowance is not whole: a flood
    // that reconnects gets no more.
    listener.close(first);
    ledger.forget_idle(listener.now() + 60s);
    EXPECT_EQ(ledger.clients(), 1u);
    listener.close(second);
    ledger.forget_idle(listener.now());
    EXPECT_EQ(ledger.clients(), 1u);
    ledger.forget_idle(listener.now() + 2s);
    EXPECT_EQ(ledger.clients(), 0u);
}

TEST(TokenBucket, GivesBackAtItsRateUpToItsBurst) {
    const auto start = Clock::now();
    TokenBucket bucket(3, 2, start);
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_FALSE(bucket.take(start));
    EXPECT_DOUBLE_EQ(bucket.drawn(start), 3);
    EXPECT_TRUE(bucket.take(start + 500ms));
    EXPECT_FALSE(bucket.take(start + 500ms));
    EXPECT_FALSE(bucket.whole(start + 1s));
    EXPECT_TRUE(bucket.whole(start + 2s));
    EXPECT_TRUE(bucket.whole(start + 60s));
}

}  // namespace
}  // namespace velmarin::server

#include "infra/peer/window.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/peer/proof.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::CloseReason;
using velmarin::app::OpenedWindow;
using velmarin::app::PairingRole;
using velmarin::app::PairingTranscript;
using velmarin::app::PeerPaired;
using velmarin::app::ProofCheck;
using velmarin::app::WindowSignal;
using velmarin::domain::Sensitive;
using velmarin::infra::PairingWindow;
using velmarin::infra::PeerProof;

using Signal = WindowSignal;
const Signal kOpened{Signal::Opened{}};
Signal failed(std::uint32_t used, std::uint32_t left) {
    return {Signal::AttemptFailed{.used = used, .left = left}};
}
Signal closed(CloseReason reason) {
    return {Signal::Closed{.reason = reason}};
}

struct Rig {
    std::chrono::steady_clock::time_point now{};
    PairingWindow window{[this] { return now; }};
    PairingTranscript transcript{
        .window_id = "7K3Q", .client_nonce = {1, 2, 3}, .server_nonce = {4, 5, 6}};

    OpenedWindow open(std::uint32_t max_attempts, std::string id = "7K3Q") {
        return window.open(Sensitive("4711"), std::move(id), 60s, max_attempts);
    }
    std::vector<std::uint8_t> proof(std::string_view code) {
        const auto p = PeerProof::sign(transcript, code, PairingRole::Joiner);
        return {p.begin(), p.end()};
    }
    ProofCheck check(std::string_view code, std::string_view id = "7K3Q") {
        return window.check_proof(id, transcript, proof(code));
    }
};

// Every signal already sent, and whether the channel has ended after them.
struct Drained {
    std::vector<Signal> signals;
    bool ended = false;
};
Drained drain(OpenedWindow& opened) {
    Drained out;
    while (auto s = opened.signals.try_receive()) {
        out.signals.push_back(std::move(*s));
    }
    out.ended = opened.signals.senders_gone();
    return out;
}

bool wrong_code(const ProofCheck& check, std::uint32_t used, std::uint32_t left) {
    const auto* wrong = std::get_if<ProofCheck::WrongCode>(&check.result);
    return wrong && wrong->used == used && wrong->left == left;
}

TEST(PairingWindow, EdgeCases) {
    struct Case {
        std::string name;
        std::function<void(Rig&, OpenedWindow&)> act;
        std::vector<Signal> signals;
        bool ended;
    };
    const Case cases[] = {
        {.name = "max 0 is 1",
         .act = [](Rig& r, OpenedWindow&) { EXPECT_TRUE(wrong_code(r.check("0000"), 1, 0)); },
         .signals = {kOpened, failed(1, 0), closed(CloseReason::Attempts)},
         .ended = true},
        {.name = "three wrong of three, then nothing is offered",
         .act =
             [](Rig& r, OpenedWindow&) {
                 for (int i = 0; i < 3; ++i) {
                     r.check("0000");
                 }
                 EXPECT_TRUE(
                     std::holds_alternative<ProofCheck::NotOffering>(r.check("4711").result));
             },
         .signals = {kOpened, failed(1, 2), failed(2, 1), failed(3, 0),
                     closed(CloseReason::Attempts)},
         .ended = true},
        {.name = "another window counts nothing",
         .act =
             [](Rig& r, OpenedWindow&) {
                 EXPECT_TRUE(std::holds_alternative<ProofCheck::OtherWindow>(
                     r.check("4711", "ZZZZ").result));
                 EXPECT_TRUE(wrong_code(r.check("0000"), 1, 2));
             },
         .signals = {kOpened, failed(1, 2)},
         .ended = false},
        {.name = "right after wrong is accepted and the window stays",
         .act =
             [](Rig& r, OpenedWindow& o) {
                 r.check("0000");
                 const auto check = r.check("4711");
                 const auto* accepted = std::get_if<ProofCheck::Accepted>(&check.result);
                 ASSERT_NE(accepted, nullptr);
                 EXPECT_EQ(accepted->window, o.ticket);
                 EXPECT_EQ(accepted->host_proof,
                           PeerProof::sign(r.transcript, "4711", PairingRole::Host));
                 EXPECT_EQ(r.window.current_id(), "7K3Q");
             },
         .signals = {kOpened, failed(1, 2)},
         .ended = false},
        {.name = "a check after the deadline expires the window",
         .act =
             [](Rig& r, OpenedWindow&) {
                 r.now += 60s;
                 EXPECT_TRUE(
                     std::holds_alternative<ProofCheck::NotOffering>(r.check("4711").result));
             },
         .signals = {kOpened, closed(CloseReason::Expired)},
         .ended = true},
        {.name = "the id after the deadline is none",
         .act =
             [](Rig& r, OpenedWindow&) {
                 r.now += 59s;
                 EXPECT_EQ(r.window.current_id(), "7K3Q");
                 r.now += 1s;
                 EXPECT_EQ(r.window.current_id(), std::nullopt);
             },
         .signals = {kOpened, closed(CloseReason::Expired)},
         .ended = true},
        {.name = "a report goes to the open window, without a deadline check",
         .act =
             [](Rig& r, OpenedWindow&) {
                 r.now += 61s;
                 r.window.report(failed(9, 9));
             },
         .signals = {kOpened, failed(9, 9)},
         .ended = false},
        {.name = "close",
         .act = [](Rig& r, OpenedWindow&) { r.window.close(CloseReason::Closed); },
         .signals = {kOpened, closed(CloseReason::Closed)},
         .ended = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto opened = rig.open(c.name == "max 0 is 1" ? 0 : 3);
        c.act(rig, opened);
        const auto got = drain(opened);
        EXPECT_EQ(got.signals, c.signals);
        EXPECT_EQ(got.ended, c.ended);
    }
}

TEST(PairingWindow, NothingOpenIsQuiet) {
    Rig rig;
    rig.window.report(kOpened);
    rig.window.close(CloseReason::Expired);
    EXPECT_EQ(rig.window.current_id(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<ProofCheck::NotOffering>(rig.check("4711").result));
}

TEST(PairingWindow, ANewerWindowClosesTheEarlierOne) {
    Rig rig;
    auto first = rig.open(3);
    auto second = rig.open(3, "9ABC");
    EXPECT_NE(first.ticket, second.ticket);
    const auto earlier = drain(first);
    EXPECT_EQ(earlier.signals, (std::vector{kOpened, closed(CloseReason::Closed)}));
    EXPECT_TRUE(earlier.ended);
    EXPECT_EQ(drain(second).signals, std::vector{kOpened});
    EXPECT_EQ(rig.window.current_id(), "9ABC");
}

TEST(PairingWindow, AnOpenerThatLeftDoesNotStopTheCounting) {
    Rig rig;
    { auto gone = rig.open(2); }
    EXPECT_TRUE(wrong_code(rig.check("0000"), 1, 1));
    EXPECT_TRUE(wrong_code(rig.check("0000"), 2, 0));
    EXPECT_EQ(rig.window.current_id(), std::nullopt);
}

// A task or an exchange aimed at its own window never touches the one that replaced it.
TEST(PairingWindow, ClosingAndReportingAimAtOneWindowOnly) {
    Rig rig;
    auto first = rig.open(3);
    const auto accepted = std::get<ProofCheck::Accepted>(rig.check("4711").result);
    auto second = rig.open(3);  // same id, a new window

    EXPECT_FALSE(rig.window.close(first.ticket, CloseReason::Expired));
    EXPECT_FALSE(rig.window.report_paired(accepted.window, PeerPaired{.peer_id = "late"}));
    EXPECT_EQ(rig.window.current_id(), "7K3Q");
    EXPECT_EQ(drain(second).signals, std::vector{kOpened});

    const auto again = std::get<ProofCheck::Accepted>(rig.check("4711").result);
    EXPECT_EQ(again.window, second.ticket);
    const PeerPaired peer{.peer_id = "joiner", .inbound_token = Sensitive("in")};
    EXPECT_TRUE(rig.window.report_paired(again.window, peer));
    EXPECT_EQ(rig.window.current_id(), std::nullopt);
    const auto got = drain(second);
    EXPECT_EQ(got.signals,
              (std::vector{Signal{Signal::Paired{.peer = peer}}, closed(CloseReason::Paired)}));
    EXPECT_TRUE(got.ended);
    // Only one pairing is reported per window.
    EXPECT_FALSE(rig.window.report_paired(again.window, peer));
    EXPECT_FALSE(rig.window.close(second.ticket, CloseReason::Expired));
}

TEST(PairingWindow, APairingIsNotReportedToAWindowThatExpiredOrWhoseOpenerLeft) {
    Rig expired;
    auto opened = expired.open(3);
    const auto accepted = std::get<ProofCheck::Accepted>(expired.check("4711").result);
    expired.now += 60s;
    EXPECT_FALSE(expired.window.report_paired(accepted.window, PeerPaired{}));
    EXPECT_EQ(drain(opened).signals, (std::vector{kOpened, closed(CloseReason::Expired)}));

    Rig left;
    const auto ticket = left.open(3).ticket;  // the opener's end is dropped at once
    const auto accepted_too = std::get<ProofCheck::Accepted>(left.check("4711").result);
    EXPECT_EQ(accepted_too.window, ticket);
    EXPECT_FALSE(left.window.report_paired(ticket, PeerPaired{}));
}

TEST(PairingWindow, WrongProofsFromManyThreadsAreEachCounted) {
    Rig rig;
    constexpr std::uint32_t kThreads = 8, kEach = 25;
    auto opened = rig.open(kThreads * kEach + 1);
    std::atomic<std::uint32_t> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (std::uint32_t i = 0; i < kEach; ++i) {
                    if (std::holds_alternative<ProofCheck::WrongCode>(rig.check("0000").result)) {
                        ++wrong;
                    }
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), kThreads * kEach);
    const auto got = drain(opened);
    ASSERT_EQ(got.signals.size(), kThreads * kEach + 1);
    // Counted one at a time: each attempt number appears exactly once, in order.
    for (std::uint32_t i = 1; i <= kThreads * kEach; ++i) {
        EXPECT_EQ(got.signals[i], failed(i, kThreads * kEach + 1 - i));
    }
    EXPECT_TRUE(wrong_code(rig.check("0000"), kThreads * kEach + 1, 0));
}

}  // namespace

#include "infra/peer/window.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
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
    ProofCheck check(std::string_view code, std::string_view id = "7K3Q",
                     const std::string& address = "127.0.0.1") {
        return window.check_proof(id, transcript, proof(code), address);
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

// Eight addresses guessing at once at a window asked for a thousand attempts: each wrong proof is
// counted once, in order, and the window closes at the server's bound.
TEST(PairingWindow, WrongProofsFromManyAddressesAtOnceAreEachCountedUpToTheServersBound) {
    Rig rig;
    constexpr std::uint32_t kThreads = 8, kEach = 25;
    auto opened = rig.open(1'000);
    std::atomic<std::uint32_t> wrong{0};
    std::atomic<std::uint32_t> not_offering{0};
    {
        std::vector<std::jthread> threads;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string address = "127.0.0." + std::to_string(2 + t);
                for (std::uint32_t i = 0; i < kEach; ++i) {
                    const auto check = rig.check("0000", "7K3Q", address);
                    if (std::holds_alternative<ProofCheck::WrongCode>(check.result)) {
                        ++wrong;
                    } else if (std::holds_alternative<ProofCheck::NotOffering>(check.result)) {
                        ++not_offering;
                    }
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), velmarin::app::kMostAttempts);
    EXPECT_EQ(not_offering.load(), kThreads * kEach - velmarin::app::kMostAttempts);
    const auto got = drain(opened);
    std::vector<Signal> expected{kOpened};
    for (std::uint32_t i = 1; i <= velmarin::app::kMostAttempts; ++i) {
        expected.push_back(failed(i, velmarin::app::kMostAttempts - i));
    }
    expected.push_back(closed(CloseReason::Attempts));
    EXPECT_EQ(got.signals, expected);
    EXPECT_TRUE(got.ended);
}

// However many attempts the opener asks for, a window takes at most the server's few.
TEST(PairingWindow, TheServerBoundsTheAttemptsWhateverIsAsked) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1}, {3, 3}, {5, 5}, {6, 5}, {1'000, 5}, {4'294'967'295, 5}};
    for (const auto& [asked, taken] : cases) {
        SCOPED_TRACE(asked);
        Rig rig;
        auto opened = rig.open(asked);
        std::uint32_t wrong = 0;
        // Each guess from an address of its own, so that only the window's bound counts.
        while (rig.window.current_id()) {
            const auto check = rig.check("0000", "7K3Q", "10.0.0." + std::to_string(wrong + 1));
            ASSERT_TRUE(std::holds_alternative<ProofCheck::WrongCode>(check.result));
            ++wrong;
        }
        EXPECT_EQ(wrong, taken);
        EXPECT_EQ(drain(opened).signals.back(), closed(CloseReason::Attempts));
    }
}

// Wrong proofs are remembered beyond the window by the address and the /64 that offered them. A
// party past its allowance is turned away before its proof is looked at, even a right one, and
// the window counts nothing; every other party is served.
TEST(PairingWindow, WrongProofsSpendTheAllowanceOfTheirAddressAndItsSlash64) {
    enum class Seen { Wrong, Accepted, AddressSpent, NetworkSpent };
    struct Step {
        std::string address;
        std::string code = "0000";
        Seen seen = Seen::Wrong;
        // Before the step: a new window, and minutes passed.
        bool new_window = false;
        std::chrono::minutes later{0};
        int repeat = 1;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::string v6 = "fd00:1:2:3::";
    const Case cases[] = {
        {.name = "an address that spent one window's attempts is turned away from the next",
         .steps = {{.address = "10.0.0.1", .repeat = 5},
                   {.address = "10.0.0.1", .seen = Seen::AddressSpent, .new_window = true},
                   {.address = "10.0.0.1", .code = "4711", .seen = Seen::AddressSpent},
                   {.address = "10.0.0.2", .code = "4711", .seen = Seen::Accepted}}},
        {.name = "the allowance comes back ten minutes after the wrong proofs",
         .steps = {{.address = "10.0.0.1", .repeat = 5},
                   {.address = "10.0.0.1",
                    .seen = Seen::AddressSpent,
                    .new_window = true,
                    .later = std::chrono::minutes(9)},
                   {.address = "10.0.0.1", .new_window = true, .later = std::chrono::minutes(1)}}},
        {.name = "an IPv4-mapped address is its IPv4 address",
         .steps = {{.address = "10.0.0.1", .repeat = 5},
                   {.address = "::ffff:10.0.0.1", .seen = Seen::AddressSpent, .new_window = true},
                   {.address = "::ffff:10.0.0.2"}}},
        {.name = "the addresses of one /64 share its allowance, and another /64 has its own",
         .steps = {{.address = v6 + "1", .repeat = 5},
                   {.address = v6 + "2", .new_window = true, .repeat = 5},
                   {.address = v6 + "3", .seen = Seen::NetworkSpent, .new_window = true},
                   {.address = v6 + "3", .code = "4711", .seen = Seen::NetworkSpent},
                   {.address = "fd00:1:2:4::1"},
                   {.address = "fd00:1:2:4::1", .code = "4711", .seen = Seen::Accepted}}},
        {.name = "a right proof and another window's proof spend nothing",
         .steps = {{.address = "10.0.0.1", .repeat = 4},
                   {.address = "10.0.0.1", .code = "4711", .seen = Seen::Accepted},
                   {.address = "10.0.0.1"},
                   {.address = "10.0.0.1", .seen = Seen::AddressSpent, .new_window = true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto opened = rig.open(velmarin::app::kMostAttempts);
        std::uint32_t used = 0;
        for (std::size_t at = 0; at < c.steps.size(); ++at) {
            const auto& step = c.steps[at];
            SCOPED_TRACE(at);
            rig.now += step.later;
            if (step.new_window) {
                opened = rig.open(velmarin::app::kMostAttempts);
                used = 0;
            }
            for (int time = 0; time < step.repeat; ++time) {
                const auto check = rig.check(step.code, "7K3Q", step.address);
                switch (step.seen) {
                    case Seen::Wrong:
                        ++used;
                        EXPECT_TRUE(wrong_code(check, used, velmarin::app::kMostAttempts - used));
                        break;
                    case Seen::Accepted:
                        EXPECT_TRUE(std::holds_alternative<ProofCheck::Accepted>(check.result));
                        break;
                    case Seen::AddressSpent:
                    case Seen::NetworkSpent: {
                        const auto* spent = std::get_if<ProofCheck::Spent>(&check.result);
                        ASSERT_NE(spent, nullptr);
                        EXPECT_EQ(spent->network, step.seen == Seen::NetworkSpent);
                        break;
                    }
                }
            }
        }
        // A party turned away left the window as it was: only its wrong proofs were reported.
        const auto got = drain(opened);
        EXPECT_EQ(got.signals.size(), 1 + used + (used == velmarin::app::kMostAttempts ? 1 : 0));
    }
}
}  // namespace

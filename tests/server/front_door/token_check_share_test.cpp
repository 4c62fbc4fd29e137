#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/front_door/stream_ledger.hpp"

namespace velmarin::server {
namespace {

using Clock = StreamLedger::Clock;
using namespace std::chrono_literals;

// Seats of one listener's ledger by address, made as asked.
class Seats {
  public:
    explicit Seats(Clock::time_point start)
        : ledger_(
              FrameLimits{}, [](std::string_view) { return std::nullopt; }, start) {}

    // A connection from `address` (in `net64`, for IPv6), unless it has one.
    Seat& seat(const std::string& address, Clock::time_point now, const std::string& net64 = "") {
        auto& seat = seats_[address];
        if (!seat) {
            seat = ledger_.seat(address, net64, now);
        }
        return *seat;
    }
    // Whether a token not cached yet from `address` is checked at once.
    bool ask(const std::string& address, Clock::time_point now, const std::string& net64 = "") {
        return ledger_.may_check_token(seat(address, now, net64), now);
    }

    // A token from `address` that was checked turned out to be nobody's.
    void refused(const std::string& address, Clock::time_point now) {
        ledger_.check_refused(seat(address, now), now);
    }

    // The connection from `address` is gone.
    void leave(const std::string& address) {
        ledger_.leave(*seats_.at(address));
        seats_.erase(address);
    }
    StreamLedger& ledger() { return ledger_; }

  private:
    StreamLedger ledger_;
    std::unordered_map<std::string, std::shared_ptr<Seat>> seats_;
};

// Checks are charged to the address that sends the tokens, and to its /64: one client spends its
// own allowance, not the listener's.
TEST(TokenCheckShare, ChecksAreChargedToTheAddressAndThe64ThatSendThem) {
    const FrameLimits limits;
    const auto t0 = Clock::now();
    Seats seats(t0);
    int checked = 0;
    for (int i = 0; i < 50; ++i) {
        checked += seats.ask("192.0.2.1", t0) ? 1 : 0;
    }
    EXPECT_EQ(checked, limits.address_token_check_burst);
    // A fresh address of one /64 each time: the /64 is charged.
    checked = 0;
    for (int i = 0; i < 100; ++i) {
        checked += seats.ask("fd00:1::" + std::to_string(i), t0, "fd00:1::/64") ? 1 : 0;
    }
    EXPECT_EQ(checked, limits.net64_token_check_burst);
    // Another client has its own.
    EXPECT_TRUE(seats.ask("192.0.2.2", t0));
    // The first address, a second later: one more.
    EXPECT_TRUE(seats.ask("192.0.2.1", t0 + 1s));
    EXPECT_FALSE(seats.ask("192.0.2.1", t0 + 1s));
}

// Only tokens that turn out to be nobody's are charged: 50 workstations behind one router, each
// with a new token, are all checked at once, while made-up tokens from there stop at the address's
// allowance.
TEST(TokenCheckShare, AnAcceptedTokensCheckIsGivenBack) {
    const FrameLimits limits;
    const auto t0 = Clock::now();
    Seats seats(t0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(seats.ask("192.0.2.1", t0)) << i;
        seats.ledger().check_accepted(seats.seat("192.0.2.1", t0), t0);
    }
    int checked = 0;
    for (int i = 0; i < 50; ++i) {
        checked += seats.ask("192.0.2.1", t0) ? 1 : 0;
    }
    EXPECT_EQ(checked, limits.address_token_check_burst);
}

// An address that came and went without a check is forgotten as before, so addresses made up by
// the thousand cost no memory; one that had a check is kept as long as its turn may last, so
// leaving and coming back does not buy it a new standing.
TEST(TokenCheckShare, OnlyAddressesThatHadACheckAreRememberedForTheirTurn) {
    const FrameLimits limits;
    const auto t0 = Clock::now();
    Seats seats(t0);
    seats.seat("192.0.2.1", t0);
    ASSERT_TRUE(seats.ask("192.0.2.2", t0));
    seats.leave("192.0.2.1");
    seats.leave("192.0.2.2");
    seats.ledger().forget_idle(t0 + 60s);
    EXPECT_EQ(seats.ledger().allowances(), 1u);
    seats.ledger().forget_idle(t0 + limits.longest_token_check_turn);
    EXPECT_EQ(seats.ledger().allowances(), 0u);
}

// Made-up tokens from 1,000 addresses new to the listener, each as fast as its own allowance
// lets it, for sixteen minutes: the first call of a workstation with a new token, on the channel
// it held before, is checked at once every time, and so is one that renews its token a quarter
// of an hour after its last; the listener's checks stay within its bound.
TEST(TokenCheckShare, MadeUpTokensFromManyAddressesLeaveAWorkstationItsCheck) {
    const FrameLimits limits;
    const auto t0 = Clock::now();
    Seats seats(t0);
    const auto workstation = [](int i) { return "192.0.2." + std::to_string(i); };
    for (int i = 1; i <= 65; ++i) {
        seats.seat(workstation(i), t0);
    }
    ASSERT_TRUE(seats.ask(workstation(65), t0 + 5min));
    const auto begin = t0 + 10min;
    const auto end = begin + 16min;
    int flood = 0;
    int asked = 0;
    int first_calls = 0;
    for (auto now = begin; now < end; now += 10ms) {
        for (int i = 0; i < 10; ++i, ++asked) {
            const auto address =
                "10.0." + std::to_string(asked % 1000 / 250) + "." + std::to_string(asked % 250);
            flood += seats.ask(address, now) ? 1 : 0;
        }
        if ((now - begin) % 15s == 0s && first_calls < 64) {
            ++first_calls;
            EXPECT_TRUE(seats.ask(workstation(first_calls), now))
                << "a workstation's first call at " << (now - begin) / 1s << " s";
        }
        if (now == t0 + 20min) {
            EXPECT_TRUE(seats.ask(workstation(65), now)) << "a workstation renewing its token";
        }
    }
    const auto seconds = (end - begin) / 1s;
    EXPECT_LE(flood, limits.token_check_burst + limits.token_checks_per_second * seconds);
    // The flood is held to the listener's rate, not shut out.
    EXPECT_GT(flood, limits.token_checks_per_second * seconds / 2);
}

// Made-up tokens from 1,000 /64s, each refused as it is checked: once they have been refused,
// a workstation restarting from an address new to the listener, with its new token, is checked
// at once every time, and the flood keeps the listener's rate.
TEST(TokenCheckShare, RefusedTokensWaitBehindANewAddresssRealOne) {
    const FrameLimits limits;
    const auto t0 = Clock::now();
    Seats seats(t0);
    int flood = 0;
    int asked = 0;
    int restarts = 0;
    const auto begin = t0 + 3min;
    const auto end = begin + 10min;
    for (auto now = t0; now < end; now += 10ms) {
        for (int i = 0; i < 20; ++i, ++asked) {
            const auto prefix = "fd00:" + std::to_string(asked % 1000) + "::";
            if (seats.ask(prefix + "1", now, prefix + "/64")) {
                seats.refused(prefix + "1", now);
                flood += now >= begin ? 1 : 0;
            }
        }
        if (now >= begin && (now - begin) % 15s == 0s) {
            ++restarts;
            const auto address = "fd00:ffff::" + std::to_string(restarts);
            EXPECT_TRUE(seats.ask(address, now, "fd00:ffff::/64"))
                << "a workstation restarting at " << (now - begin) / 1s << " s";
            seats.ledger().check_accepted(seats.seat(address, now, "fd00:ffff::/64"), now);
        }
    }
    const auto seconds = (end - begin) / 1s;
    EXPECT_GT(flood, limits.token_checks_per_second * seconds * 8 / 10);
}

}  // namespace
}  // namespace velmarin::server

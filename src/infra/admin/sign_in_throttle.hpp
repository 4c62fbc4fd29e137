#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmarin::infra::admin {

// Slows the guessing of the administrator password down to one try a minute per address: after
// kWrongAllowed wrong passwords from one address within kWindow, that address is turned away for
// kLockout, and each further wrong password while the window still holds that many turns it away
// again. Other addresses are never held up. The table keeps at most kAddresses addresses.
class SignInThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kWrongAllowed = 10;
    static constexpr std::chrono::minutes kWindow{10};
    static constexpr std::chrono::minutes kLockout{1};
    static constexpr std::size_t kAddresses = 4096;

    // Whether sign-ins from `address` are turned away at `now`.
    bool turned_away(const std::string& address, Clock::time_point now);
    void wrong(const std::string& address, Clock::time_point now);
    // A right password forgets the address's wrong ones.
    void right(const std::string& address);

  private:
    struct Record {
        std::deque<Clock::time_point> wrong;  // the latest, at most kWrongAllowed
        Clock::time_point turned_away_until{};
    };
    // Under the lock: room for one more address.
    void make_room(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace velmarin::infra::admin

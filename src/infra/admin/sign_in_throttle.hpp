#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "infra/admin/http.hpp"

namespace velmarin::infra::admin {

// Who a sign-in is counted against: an IPv4 sender (an IPv4-mapped one too) by its address, an
// IPv6 sender by its /64, which one host may hold whole and take fresh addresses from at will;
// "unknown" when the system could not say.
std::string sign_in_key(const std::optional<PeerAddress>& peer);

// Slows the guessing of the administrator password down to one try a minute per sender: after
// kWrongAllowed attempts from one sender within kWindow, that sender is turned away for
// kLockout, and each further attempt while the window still holds that many turns it away again.
// An attempt counts from the moment it is let in, before its password is checked, so guesses sent
// all at once are held to the same number; its check then either keeps it counted (a wrong
// password) or takes it back (the right one, or a check that could not be made), never touching
// the attempts before it. Other senders are never held up. The table keeps at most kAddresses
// senders.
class SignInThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kWrongAllowed = 10;
    static constexpr std::chrono::minutes kWindow{10};
    static constexpr std::chrono::minutes kLockout{1};
    static constexpr std::size_t kAddresses = 4096;

    struct Attempt {
        std::string key;
        Clock::time_point at;
    };
    // The attempt let in, or none when `key` is turned away at `now`.
    std::optional<Attempt> admit(const std::string& key, Clock::time_point now);
    // The check of an admitted attempt is over: a wrong password stays counted, anything else is
    // taken back.
    void settle(const Attempt& attempt, bool wrong);
    // Whether attempts from `key` are turned away at `now`.
    bool turned_away(const std::string& key, Clock::time_point now);

  private:
    struct Record {
        std::deque<Clock::time_point> attempts;  // the latest, at most kWrongAllowed, in order
    };
    static bool turned_away(const Record& record, Clock::time_point now);
    // Under the lock: room for one more sender.
    void make_room(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace velmarin::infra::admin

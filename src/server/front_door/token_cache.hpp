#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmarin::app {
class TokenAuthority;
}

namespace velmarin::server {

// Who a bearer token belongs to, by the listener's own token check: the subject's text, or none
// when the token is not accepted.
using TokenCheck = std::function<std::optional<std::string>(std::string_view token)>;

// The check of a listener's token authority; none without one.
TokenCheck check_with(std::shared_ptr<app::TokenAuthority> authority);

// The gate's memory of the tokens it has checked, on its own thread. A token is checked once and
// its answer kept a while, so a workstation's calls cost the gate a lookup; the answer only says
// whose allowances a call counts against at the door, the services check every call themselves.
class TokenCache {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t capacity = 4096;
        // How long an accepted token is taken as its subject's, and a refused one as nobody's:
        // short beside a token's life, so a revoked workstation soon counts as a stranger.
        std::chrono::seconds accepted{60};
        std::chrono::seconds refused{10};
    };

    explicit TokenCache(TokenCheck check) : TokenCache(std::move(check), Settings{}) {}
    TokenCache(TokenCheck check, Settings settings);

    // What is known of `token`: none when it has not been checked lately; else its subject, or
    // none inside when it was refused. A token accepted before whose answer is old is checked
    // again at once.
    std::optional<std::optional<std::string>> known(std::string_view token, Clock::time_point now);
    // Checks `token` and keeps the answer.
    std::optional<std::string> check(std::string_view token, Clock::time_point now);

  private:
    struct Entry {
        std::optional<std::string> subject;
        Clock::time_point until;
    };

    TokenCheck check_;
    Settings settings_;
    std::unordered_map<std::string, Entry> entries_;
    // Tokens in the order they were checked, for the oldest to go first when full.
    std::deque<std::string> order_;
};

}  // namespace velmarin::server

#include "server/front_door/token_cache.hpp"

#include <utility>

#include "app/port/identity.hpp"

namespace velmarin::server {

TokenCheck check_with(std::shared_ptr<app::TokenAuthority> authority) {
    if (!authority) {
        return {};
    }
    return
        [authority = std::move(authority)](std::string_view token) -> std::optional<std::string> {
            auto subject = authority->verify(token);
            if (!subject) {
                return std::nullopt;
            }
            return subject->to_text();
        };
}

TokenCache::TokenCache(TokenCheck check, Settings settings)
    : check_(std::move(check)), settings_(settings) {}

std::optional<std::optional<std::string>> TokenCache::known(std::string_view token,
                                                            Clock::time_point now) {
    const auto found = entries_.find(std::string(token));
    if (found == entries_.end()) {
        return std::nullopt;
    }
    if (found->second.until <= now) {
        // A token accepted before is checked again at once: only a made-up token waits for a
        // check, and a workstation's calls must not wait behind strangers' once a minute.
        if (!found->second.subject) {
            return std::nullopt;
        }
        return check(token, now);
    }
    return found->second.subject;
}

std::optional<std::string> TokenCache::check(std::string_view token, Clock::time_point now) {
    auto subject = check_ ? check_(token) : std::nullopt;
    std::string key(token);
    const auto life = subject ? settings_.accepted : settings_.refused;
    if (auto found = entries_.find(key); found != entries_.end()) {
        found->second = Entry{.subject = subject, .until = now + life};
        return subject;
    }
    while (entries_.size() >= settings_.capacity && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_.emplace(key, Entry{.subject = subject, .until = now + life});
    order_.push_back(std::move(key));
    return subject;
}

}  // namespace velmarin::server

#include "infra/admin/sign_in_throttle.hpp"

#include <algorithm>

namespace velmarin::infra::admin {

bool SignInThrottle::turned_away(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(address);
    return found != records_.end() && now < found->second.turned_away_until;
}

void SignInThrottle::wrong(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!records_.contains(address) && records_.size() >= kAddresses) {
        make_room(now);
    }
    auto& record = records_[address];
    record.wrong.push_back(now);
    while (record.wrong.size() > kWrongAllowed) {
        record.wrong.pop_front();
    }
    if (record.wrong.size() == kWrongAllowed && now - record.wrong.front() <= kWindow) {
        record.turned_away_until = now + kLockout;
    }
}

void SignInThrottle::right(const std::string& address) {
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

void SignInThrottle::make_room(Clock::time_point now) {
    // Addresses whose wrong passwords have all aged out go first.
    std::erase_if(records_, [now](const auto& entry) {
        const auto& record = entry.second;
        return now >= record.turned_away_until && now - record.wrong.back() > kWindow;
    });
    if (records_.size() < kAddresses) {
        return;
    }
    // Then the address that guessed least recently, one that is turned away last of all, so a
    // flood of new addresses cannot free a guesser.
    auto oldest = std::ranges::min_element(records_, {}, [now](const auto& entry) {
        return std::pair(now < entry.second.turned_away_until, entry.second.wrong.back());
    });
    records_.erase(oldest);
}

}  // namespace velmarin::infra::admin

/*
 * Keeps a table from sender key to the times of that sender's recent attempts, and decides from it
 * who may try a password. A caller makes a key with sign_in_key, asks admit before checking the
 * password, and hands the returned Attempt to settle with the result. The attempt is recorded by
 * admit, so a wrong password needs no further change and settle acts only on the other outcomes.
 * The table is read and changed under one mutex.
 */
#include "infra/admin/sign_in_throttle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmarin::infra::admin {

std::string sign_in_key(const std::optional<PeerAddress>& peer) {
    if (!peer) {
        return "unknown";
    }
    if (peer->storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer->storage);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            in_addr v4{};
            // The last four bytes of a mapped address are the IPv4 address, already in the network
            // order inet_ntop expects.
            std::memcpy(&v4, &in6.sin6_addr.s6_addr[12], sizeof v4);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        in6_addr prefix = in6.sin6_addr;
        // Clearing the lower eight bytes gives one key to all addresses that share the first 64
        // bits.
        std::memset(&prefix.s6_addr[8], 0, 8);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    auto text = peer_text(peer);
    return text.empty() ? "unknown" : text;
}

// The size test comes first, so back() and front() are not read on an empty record. With attempts
// at minutes 0 to 9 the span is 9 minutes, so the sender is refused before minute 10 and let in at
// minute 10.
bool SignInThrottle::turned_away(const Record& record, Clock::time_point now) {
    // Ten within one window, measured at the latest of them: a minute away from that one.
    return record.attempts.size() >= kWrongAllowed &&
           record.attempts.back() - record.attempts.front() <= kWindow &&
           now < record.attempts.back() + kLockout;
}

bool SignInThrottle::turned_away(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    return found != records_.end() && turned_away(found->second, now);
}

std::optional<SignInThrottle::Attempt> SignInThrottle::admit(const std::string& key,
                                                             Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto found = records_.find(key);
        found != records_.end() && turned_away(found->second, now)) {
        // A refused try is not recorded, so it does not lengthen the lockout.
        return std::nullopt;
    }
    // A sender already in the table needs no new entry and so pushes nobody out.
    if (!records_.contains(key) && records_.size() >= kAddresses) {
        make_room(now);
    }
    auto& attempts = records_[key].attempts;
    // The caller supplies `now`, which may be earlier than a stored time; the sorted insert keeps
    // front() the earliest and back() the latest.
    attempts.insert(std::upper_bound(attempts.begin(), attempts.end(), now), now);
    while (attempts.size() > kWrongAllowed) {
        attempts.pop_front();
    }
    return Attempt{.key = key, .at = now};
}

void SignInThrottle::settle(const Attempt& attempt, bool wrong) {
    if (wrong) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto found = records_.find(attempt.key);
    // The entry may have been removed by make_room while the password was being checked.
    if (found == records_.end()) {
        return;
    }
    auto& attempts = found->second.attempts;
    // The time may be gone too, dropped by the limit in admit. Equal times are interchangeable, so
    // erasing the first match is enough.
    if (auto at = std::find(attempts.begin(), attempts.end(), attempt.at); at != attempts.end()) {
        attempts.erase(at);
    }
    if (attempts.empty()) {
        records_.erase(found);
    }
}

void SignInThrottle::make_room(Clock::time_point now) {
    // Senders whose attempts have all aged out go first.
    std::erase_if(records_, [now](const auto& entry) {
        const auto& record = entry.second;
        return record.attempts.empty() ||
               (!turned_away(record, now) && now - record.attempts.back() > kWindow);
    });
    if (records_.size() < kAddresses) {
        return;
    }
    // Then the sender that tried least recently, one that is turned away last of all, so a flood
    // of new senders cannot free a guesser.
    auto oldest = std::ranges::min_element(records_, {}, [now](const auto& entry) {
        // False sorts before true, so senders not turned away are picked first, and among equals
        // the one with the earliest last attempt. The sweep above removed empty records, so back()
        // is valid here.
        return std::pair(turned_away(entry.second, now), entry.second.attempts.back());
    });
    records_.erase(oldest);
}

}  // namespace velmarin::infra::admin

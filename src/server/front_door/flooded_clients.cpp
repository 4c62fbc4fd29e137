#include "server/front_door/flooded_clients.hpp"

#include <algorithm>

namespace velmarin::server {

void FloodedClients::flooded(const SocketAddress& peer, Clock::time_point now) {
    remember(peer.address_key(), limits_.burst, limits_.per_second, now);
    if (const auto net64 = peer.net64_key(); !net64.empty()) {
        remember(net64, limits_.net64_burst, limits_.net64_per_second, now);
    }
}

void FloodedClients::remember(const std::string& key, int burst, int per_second,
                              Clock::time_point now) {
    if (const auto found = clients_.find(key); found != clients_.end()) {
        found->second.until = now + limits_.memory;
        return;
    }
    if (clients_.size() >= limits_.most) {
        forget_old(now);
    }
    clients_.emplace(key, Client{.connects = TokenBucket(burst, per_second, now),
                                 .until = now + limits_.memory});
}

bool FloodedClients::may_connect(const SocketAddress& peer, Clock::time_point now) {
    if (clients_.empty()) {
        return true;
    }
    const auto allows = [&](const std::string& key) {
        const auto found = clients_.find(key);
        if (found == clients_.end()) {
            return true;
        }
        if (found->second.until <= now) {
            clients_.erase(found);
            return true;
        }
        return found->second.connects.take(now);
    };
    const auto net64 = peer.net64_key();
    return (net64.empty() || allows(net64)) && allows(peer.address_key());
}

void FloodedClients::forget_old(Clock::time_point now) {
    std::erase_if(clients_, [now](const auto& entry) { return entry.second.until <= now; });
    while (clients_.size() >= limits_.most) {
        clients_.erase(std::ranges::min_element(
            clients_, {}, [](const auto& entry) { return entry.second.until; }));
    }
}

}  // namespace velmarin::server

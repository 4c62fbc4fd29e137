#include "server/front_door/due_connections.hpp"

namespace velmarin::server {

void DueConnections::set(std::uint64_t id, std::optional<Clock::time_point> at) {
    const auto found = due_.find(id);
    if (found != due_.end()) {
        if (at && found->second == *at) {
            return;
        }
        order_.erase({found->second, id});
        if (!at) {
            due_.erase(found);
            return;
        }
        found->second = *at;
    } else if (!at) {
        return;
    } else {
        due_.emplace(id, *at);
    }
    order_.emplace(*at, id);
}

std::optional<DueConnections::Clock::time_point> DueConnections::next() const {
    if (order_.empty()) {
        return std::nullopt;
    }
    return order_.begin()->first;
}

std::vector<std::uint64_t> DueConnections::take_due(Clock::time_point now) {
    std::vector<std::uint64_t> due;
    while (!order_.empty() && order_.begin()->first <= now) {
        const auto id = order_.begin()->second;
        order_.erase(order_.begin());
        due_.erase(id);
        due.push_back(id);
    }
    return due;
}

}  // namespace velmarin::server

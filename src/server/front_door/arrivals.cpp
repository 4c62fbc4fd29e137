#include "server/front_door/arrivals.hpp"

#include <unistd.h>

#include <utility>

namespace velmarin::server {

Arrivals::~Arrivals() {
    for (const auto& arrival : held_) {
        ::close(arrival.fd);
    }
}

bool Arrivals::add(int fd, const SocketAddress& peer) {
    auto address = peer.address_key();
    std::lock_guard lock(mutex_);
    held_.push_back({.fd = fd, .peer = peer, .address = std::move(address)});
    return held_.size() < most_;
}

std::vector<Arrivals::Arrival> Arrivals::round(const Known& known, std::size_t strangers) {
    std::deque<Arrival> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    std::vector<Arrival> first;
    std::vector<Arrival> others;
    std::deque<Arrival> later;
    for (auto& arrival : held) {
        if (known(arrival.address)) {
            first.push_back(std::move(arrival));
        } else if (others.size() < strangers) {
            others.push_back(std::move(arrival));
        } else {
            later.push_back(std::move(arrival));
        }
    }
    if (!later.empty()) {
        // Ahead of those that came meanwhile.
        std::lock_guard lock(mutex_);
        held_.insert(held_.begin(), std::make_move_iterator(later.begin()),
                     std::make_move_iterator(later.end()));
    }
    first.insert(first.end(), std::make_move_iterator(others.begin()),
                 std::make_move_iterator(others.end()));
    return first;
}

bool Arrivals::empty() const {
    std::lock_guard lock(mutex_);
    return held_.empty();
}

}  // namespace velmarin::server

/*
 * Holds accepted connections between the thread that adds them and the one that takes them in
 * rounds. A round swaps out the new ones under the lock, picks those from standing addresses, puts
 * the rest in line and draws a bounded number from it.
 */
#include "server/front_door/arrivals.hpp"

#include <unistd.h>

#include <array>
#include <utility>

namespace velmarin::server {

namespace {

// /64s and addresses whose last round is remembered once they have nothing in line.
constexpr std::size_t kRememberedParties = 4096;

}  // namespace

Arrivals::Arrivals(std::size_t most) : most_(most), turns_(2, kRememberedParties) {}

Arrivals::~Arrivals() {
    for (const auto& arrival : came_) {
        ::close(arrival.fd);
    }
    for (const auto& [id, arrival] : line_) {
        ::close(arrival.fd);
    }
}

bool Arrivals::add(int fd, const SocketAddress& peer) {
    auto network = peer.network_key();
    auto address = peer.address_key();
    std::lock_guard lock(mutex_);
    came_.push_back(
        {.fd = fd, .peer = peer, .network = std::move(network), .address = std::move(address)});
    // The arrival is held even when this is false: with most_ at 3, the third add answers false.
    return ++held_ < most_;
}

std::vector<Arrivals::Arrival> Arrivals::round(const Standing& standing, std::size_t strangers) {
    std::deque<Arrival> came;
    {
        // Locked for the swap only, so sorting the arrivals does not hold up add().
        std::lock_guard lock(mutex_);
        came.swap(came_);
    }
    std::vector<Arrival> taken;
    for (auto& arrival : came) {
        if (standing(arrival.address)) {
            taken.push_back(std::move(arrival));
            continue;
        }
        const auto id = next_++;
        const std::array path{arrival.network, arrival.address};
        turns_.wait(path, id, id);
        line_.emplace(id, std::move(arrival));
    }
    for (std::size_t i = 0; i < strangers; ++i) {
        const auto next = turns_.next();
        if (!next) {
            break;
        }
        turns_.serve(*next);
        taken.push_back(std::move(line_.extract(*next).mapped()));
    }
    std::lock_guard lock(mutex_);
    // Those left in line still count towards most_.
    held_ -= taken.size();
    return taken;
}

bool Arrivals::empty() const {
    std::lock_guard lock(mutex_);
    return held_ == 0;
}

}  // namespace velmarin::server

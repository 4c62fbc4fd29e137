/*
 * Keeps the waiting connections as leaves of a binary tree, in the order they were added. Each
 * node holds how many of its leaves are taken and the longest wait among them, as if they alone
 * were served, one turn each. Adding or removing rewrites one leaf and the nodes above it, so the
 * root answers for the whole line.
 */
#include "server/front_door/longest_wait.hpp"

#include <algorithm>
#include <limits>

namespace velmarin::server {
namespace {

// Far below any wait, and far enough from the type's least that turns added to it stay below.
constexpr auto kNone = std::numeric_limits<LongestWait::Clock::rep>::min() / 2;
// A power of two, kept so by doubling: leaves share one depth and read left to right by arrival.
constexpr std::size_t kFirstSize = 1024;

}  // namespace

LongestWait::LongestWait(Clock::duration turn)
    : turn_(turn.count()),
      epoch_(Clock::now()),
      size_(kFirstSize),
      held_(2 * kFirstSize, 0),
      most_(2 * kFirstSize, kNone),
      since_(kFirstSize, 0),
      ids_(kFirstSize, 0) {}

void LongestWait::add(std::uint64_t id, Clock::time_point since) {
    if (next_ == size_) {
        compact();
    }
    const auto place = next_++;
    places_[id] = place;
    ids_[place] = id;
    set(place, true, (since - epoch_).count());
}

void LongestWait::remove(std::uint64_t id) {
    const auto found = places_.find(id);
    if (found == places_.end()) {
        return;
    }
    set(found->second, false, 0);
    places_.erase(found);
}

LongestWait::Clock::duration LongestWait::latest(Clock::time_point now) const {
    if (places_.empty()) {
        return Clock::duration::zero();
    }
    // The time enters only here, so the tree needs no update as it passes.
    return Clock::duration((now - epoch_).count() + most_[1]);
}

std::optional<std::uint64_t> LongestWait::oldest() const {
    if (places_.empty()) {
        return std::nullopt;
    }
    std::size_t node = 1;
    while (node < size_) {
        node = held_[2 * node] > 0 ? 2 * node : 2 * node + 1;
    }
    return ids_[node - size_];
}

void LongestWait::set(std::size_t place, bool held, Clock::rep since) {
    const auto leaf = size_ + place;
    since_[place] = since;
    held_[leaf] = held ? 1 : 0;
    most_[leaf] = held ? turn_ - since : kNone;
    for (auto node = leaf / 2; node >= 1; node /= 2) {
        pull(node);
    }
}

void LongestWait::pull(std::size_t node) {
    const auto left = 2 * node;
    const auto right = left + 1;
    held_[node] = held_[left] + held_[right];
    // Those on the right wait for every turn on the left: with turns of 10 and arrivals at 0 and
    // 4, the leaves 10 and 6 give max(10, 6 + 10) = 16.
    most_[node] = std::max(most_[left], most_[right] + turn_ * held_[left]);
}

void LongestWait::compact() {
    std::vector<std::pair<std::uint64_t, Clock::rep>> held;
    held.reserve(places_.size());
    for (std::size_t place = 0; place < next_; ++place) {
        if (held_[size_ + place] != 0) {
            held.emplace_back(ids_[place], since_[place]);
        }
    }
    // At least half taken doubles the tree, so compactions stay rare: 512 of 1024 gives 2048, 511
    // keeps 1024.
    if (held.size() * 2 >= size_) {
        size_ *= 2;
    }
    held_.assign(2 * size_, 0);
    most_.assign(2 * size_, kNone);
    since_.assign(size_, 0);
    ids_.assign(size_, 0);
    next_ = 0;
    for (const auto& [id, since] : held) {
        const auto place = next_++;
        places_[id] = place;
        ids_[place] = id;
        since_[place] = since;
        held_[size_ + place] = 1;
        most_[size_ + place] = turn_ - since;
    }
    for (auto node = size_ - 1; node >= 1; --node) {
        pull(node);
    }
}

}  // namespace velmarin::server

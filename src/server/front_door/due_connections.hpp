#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarin::server {

// The connections that have something due at a time of their own (reading again once their payer
// has paid back its header bytes, answers held for the end of a back-off), by the earliest of it:
// the gate's loop sleeps until the first and takes only those due, never scanning the others.
class DueConnections {
  public:
    using Clock = std::chrono::steady_clock;

    // `id` is due at `at`, in place of what it was due at before; none: nothing is due for it.
    void set(std::uint64_t id, std::optional<Clock::time_point> at);
    // When the first is due; none when none is.
    std::optional<Clock::time_point> next() const;
    // Those due by `now`, the earliest first, each forgotten until set again.
    std::vector<std::uint64_t> take_due(Clock::time_point now);
    std::size_t size() const { return due_.size(); }

  private:
    std::set<std::pair<Clock::time_point, std::uint64_t>> order_;
    std::unordered_map<std::uint64_t, Clock::time_point> due_;
};

}  // namespace velmarin::server

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmarin::server {

// What the connections waiting in a line would wait at most were they let in oldest first from
// now at one turn each: the k-th oldest goes in after k turns, so it waits its time so far and
// k turns more. Kept for every arrival and departure in logarithmic time, so a line of thousands
// asks it every round without walking the line. The waiting sit in a tree over their places in
// the order they came; each node keeps how many of its places are held and the most any of them
// would wait, counted from the node's own first place, so a node's answer is its first half's or
// its second half's pushed back by the first half's count of turns.
class LongestWait {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LongestWait(Clock::duration turn);

    // `id` waits from `since`; ids come growing.
    void add(std::uint64_t id, Clock::time_point since);
    // `id` waits no more (an id not waiting is ignored).
    void remove(std::uint64_t id);
    bool empty() const { return places_.empty(); }
    // The first of those waiting to have come; none when nobody waits.
    std::optional<std::uint64_t> oldest() const;
    // The longest wait at `now`, oldest first at one turn each; zero when nobody waits.
    Clock::duration latest(Clock::time_point now) const;

  private:
    // Places are handed out in order; once the last is taken, those still held are moved up to
    // the front (and the tree doubled where they fill half of it).
    void compact();
    void set(std::size_t place, bool held, Clock::rep since);
    void pull(std::size_t node);

    Clock::rep turn_;
    Clock::time_point epoch_;
    // A leaf a place; the leaves from index size_ on.
    std::size_t size_ = 0;
    std::size_t next_ = 0;
    std::vector<int> held_;
    // The most a held place below would wait past its own `since` (in clock ticks from epoch_):
    // (its rank within the node) * turn - since.
    std::vector<Clock::rep> most_;
    std::vector<Clock::rep> since_;
    std::vector<std::uint64_t> ids_;
    std::unordered_map<std::uint64_t, std::size_t> places_;
};

}  // namespace velmarin::server

/*
 * Keeps a map of the calls under way behind one mutex, and makes a call wait after its work when
 * another party's recent call is found there. Beginning a call adds an entry and returns a
 * move-only handle, whose destruction removes it. The clock and the wait are functions passed in,
 * and both run outside the lock, so a waiting party does not hold up the others. A handle keeps a
 * plain pointer, so this object must outlive it.
 */
#include "app/sync/byte_turns.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace velmarin::app {

ByteTurns::ByteTurns()
    : ByteTurns([] { return Clock::now(); },
                [](Clock::duration wait) { std::this_thread::sleep_for(wait); }) {}

ByteTurns::ByteTurns(Now now, Wait wait) : now_(std::move(now)), wait_(std::move(wait)) {}

// The source is left with a null pointer, so only one handle ends the call.
ByteTurns::UnderWay::UnderWay(UnderWay&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), id_(other.id_) {}

ByteTurns::UnderWay& ByteTurns::UnderWay::operator=(UnderWay&& other) noexcept {
    if (this != &other) {
        // The call held so far ends first, or its entry would stay in the map.
        if (turns_ != nullptr) {
            turns_->end(id_);
        }
        turns_ = std::exchange(other.turns_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

ByteTurns::UnderWay::~UnderWay() {
    if (turns_ != nullptr) {
        turns_->end(id_);
    }
}

void ByteTurns::UnderWay::worked(Clock::duration worked) const {
    if (turns_ != nullptr) {
        turns_->worked(id_, worked);
    }
}

ByteTurns::UnderWay ByteTurns::begin(std::string party) {
    const auto began = now_();
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    under_way_.emplace(id, Call{.party = std::move(party), .began = began});
    return UnderWay(*this, id);
}

void ByteTurns::end(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    under_way_.erase(id);
}

bool ByteTurns::others_served_now(std::uint64_t id) {
    const auto since = now_() - kServedNow;
    std::lock_guard lock(mutex_);
    const auto mine = under_way_.find(id);
    if (mine == under_way_.end()) {
        return false;
    }
    // The newest first: past the first begun before `since`, none is served now.
    for (auto call = under_way_.rbegin(); call != under_way_.rend(); ++call) {
        if (call->second.began < since) {
            return false;
        }
        if (call->second.party != mine->second.party) {
            return true;
        }
    }
    return false;
}

void ByteTurns::worked(std::uint64_t id, Clock::duration worked) {
    // Work of 20 ms waits 20 ms, work of 80 ms waits 50 ms.
    if (worked > Clock::duration::zero() && others_served_now(id)) {
        wait_(std::min<Clock::duration>(worked, kLongestWait));
    }
}

}  // namespace velmarin::app

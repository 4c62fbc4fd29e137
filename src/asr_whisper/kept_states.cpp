/*
 * Lends the runtime's states out as leases and decides on return whether each one stays. The end
 * of a lease calls give_back, which either frees the state or puts it at the back of the waiting
 * list, where take looks first. The waiting list and the in-use count change only under the lock.
 */
#include "asr_whisper/kept_states.hpp"

#include <utility>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the kept states";

}  // namespace

// The moved-from lease loses its owner, so its destructor gives nothing back and the state returns
// once.
KeptStates::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      state_(std::exchange(other.state_, nullptr)),
      keep_(other.keep_) {}

KeptStates::Lease::~Lease() {
    if (owner_ != nullptr) {
        owner_->give_back(state_, keep_);
    }
}

std::optional<KeptStates::Lease> KeptStates::take() {
    {
        auto slots = app::lock_or_recover(slots_, kLock);
        if (!slots->waiting.empty()) {
            abi::State* state = slots->waiting.back();
            slots->waiting.pop_back();
            ++slots->in_use;
            return Lease(this, state);
        }
    }
    // Made outside the lock: it takes a while, and other decodes may take or give back meanwhile.
    abi::State* state = init_(context_);
    if (state == nullptr) {
        return std::nullopt;
    }
    // Counted only once made, so a failed creation leaves the count as it was.
    ++app::lock_or_recover(slots_, kLock)->in_use;
    return Lease(this, state);
}

void KeptStates::give_back(abi::State* state, std::optional<std::uint32_t> keep) {
    std::vector<abi::State*> surplus;
    {
        auto slots = app::lock_or_recover(slots_, kLock);
        // Taken off first, or the sum below would count this state twice. With a limit of 2, one
        // waiting and two in use, a return gives 2 + 1, so the front one goes.
        --slots->in_use;
        if (keep) {
            slots->waiting.push_back(state);
            // Beyond the lanes (fewer now, say), the states left unused longest go.
            while (!slots->waiting.empty() && slots->waiting.size() + slots->in_use > *keep) {
                surplus.push_back(slots->waiting.front());
                slots->waiting.erase(slots->waiting.begin());
            }
        } else {
            surplus.push_back(state);
        }
    }
    // Freed outside the lock: the runtime takes a while.
    for (abi::State* s : surplus) {
        free_(s);
    }
}

std::size_t KeptStates::kept() {
    return app::lock_or_recover(slots_, kLock)->waiting.size();
}

std::size_t KeptStates::existing() {
    auto slots = app::lock_or_recover(slots_, kLock);
    return slots->waiting.size() + slots->in_use;
}

void KeptStates::clear() {
    std::vector<abi::State*> waiting;
    // The guard is a temporary that ends with this statement, so the states are freed unlocked.
    std::swap(waiting, app::lock_or_recover(slots_, kLock)->waiting);
    for (abi::State* state : waiting) {
        free_(state);
    }
}

}  // namespace velmarin::asr

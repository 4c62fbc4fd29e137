/*
 * Counts running dictations and, per party, those still arriving. Each Entry shares the state with
 * its creator, adds itself on construction and takes itself off on destruction, and
 * wait_for_arrivals() sleeps until a party's arrivals are gone.
 */
#include "app/usecase/dictations_under_way.hpp"

#include <utility>

namespace velmarin::app {
namespace {

constexpr std::string_view kLock = "the dictations under way";

}  // namespace

DictationsUnderWay::Entry::Entry(std::shared_ptr<State> state, std::string party)
    : state_(std::move(state)), party_(std::move(party)) {
    auto counts = lock_or_recover(state_->counts, kLock);
    ++counts->under_way;
    ++counts->arriving[party_];
}

// Leaves the source with a null state_, so its destructor does nothing and the dictation is
// counted once.
DictationsUnderWay::Entry::Entry(Entry&& other) noexcept
    : state_(std::move(other.state_)),
      party_(std::move(other.party_)),
      arriving_(other.arriving_) {}

DictationsUnderWay::Entry::~Entry() {
    if (state_ == nullptr) {
        return;
    }
    // Must finish before the next line locks, since it takes the same lock.
    arrived();
    --lock_or_recover(state_->counts, kLock)->under_way;
}

void DictationsUnderWay::Entry::arrived() {
    if (state_ == nullptr || !std::exchange(arriving_, false)) {
        return;
    }
    auto counts = lock_or_recover(state_->counts, kLock);
    const auto party = counts->arriving.find(party_);
    // Going from 2 to 1 keeps the key; reaching 0 erases it, because waiters test for the key's
    // presence.
    if (--party->second == 0) {
        counts->arriving.erase(party);
        state_->arrived.notify_all();
    }
}

DictationsUnderWay::Entry DictationsUnderWay::enter(std::string party) const {
    return Entry(state_, std::move(party));
}

std::uint32_t DictationsUnderWay::count() const {
    return lock_or_recover(state_->counts, kLock)->under_way;
}

bool DictationsUnderWay::wait_for_arrivals(std::string_view party,
                                           std::chrono::milliseconds limit) const {
    auto counts = lock_or_recover(state_->counts, kLock);
    const auto arriving = [&] { return counts->arriving.contains(party); };
    if (!arriving()) {
        return false;
    }
    // The wait gives up the lock while asleep. Any party's last arrival wakes it, hence the
    // predicate. Running out of time also returns true.
    state_->arrived.wait_for(counts.lock(), limit, [&] { return !arriving(); });
    return true;
}

}  // namespace velmarin::app

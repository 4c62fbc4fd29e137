#include "app/usecase/dictations_under_way.hpp"

#include <utility>

namespace velmarin::app {
namespace {

constexpr std::string_view kLock = "the dictations under way";

}  // namespace

DictationsUnderWay::Entry::Entry(std::shared_ptr<State> state) : state_(std::move(state)) {
    auto counts = lock_or_recover(state_->counts, kLock);
    ++counts->under_way;
    ++counts->arriving;
}

DictationsUnderWay::Entry::Entry(Entry&& other) noexcept
    : state_(std::move(other.state_)), arriving_(other.arriving_) {}

DictationsUnderWay::Entry::~Entry() {
    if (state_ == nullptr) {
        return;
    }
    arrived();
    --lock_or_recover(state_->counts, kLock)->under_way;
}

void DictationsUnderWay::Entry::arrived() {
    if (state_ == nullptr || !std::exchange(arriving_, false)) {
        return;
    }
    auto counts = lock_or_recover(state_->counts, kLock);
    if (--counts->arriving == 0) {
        state_->arrived.notify_all();
    }
}

DictationsUnderWay::Entry DictationsUnderWay::enter() const {
    return Entry(state_);
}

std::uint32_t DictationsUnderWay::count() const {
    return lock_or_recover(state_->counts, kLock)->under_way;
}

bool DictationsUnderWay::wait_for_arrivals(std::chrono::milliseconds limit) const {
    auto counts = lock_or_recover(state_->counts, kLock);
    if (counts->arriving == 0) {
        return false;
    }
    state_->arrived.wait_for(counts.lock(), limit, [&] { return counts->arriving == 0; });
    return true;
}

}  // namespace velmarin::app

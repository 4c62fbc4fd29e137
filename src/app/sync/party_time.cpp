/*
 * Adds up processor time per party under one mutex. A ThreadTimeFor reads the thread's processor
 * clock when made and again when destroyed, then hands the difference to add(), where the map and
 * the total change together. The readers take the mutex themselves, so none of them may be called
 * with it held.
 */
#include "app/sync/party_time.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace velmarin::app {

void PartyTime::add(std::string_view party, std::chrono::nanoseconds spent) {
    std::lock_guard lock(mutex_);
    total_ += spent;
    auto found = spent_.find(std::string(party));
    // With 4096 names held, a new party's time goes to the shared entry, so the map stops at 4097.
    if (found == spent_.end()) {
        found = spent_.size() < kParties ? spent_.emplace(party, std::chrono::nanoseconds{0}).first
                                         : spent_.try_emplace(std::string(kOthers)).first;
    }
    found->second += spent;
}

std::vector<PartyTime::Share> PartyTime::heaviest(std::size_t most) const {
    std::vector<Share> shares;
    {
        // Only the copying is done under the lock, so the sort does not hold up add().
        std::lock_guard lock(mutex_);
        shares.reserve(spent_.size());
        for (const auto& [party, spent] : spent_) {
            shares.push_back({.party = party, .spent = spent});
        }
    }
    const auto count = std::min(most, shares.size());
    std::partial_sort(shares.begin(), shares.begin() + std::ptrdiff_t(count), shares.end(),
                      [](const Share& a, const Share& b) { return a.spent > b.spent; });
    shares.resize(count);
    return shares;
}

std::chrono::nanoseconds PartyTime::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::string PartyTime::summary(std::size_t most) const {
    const auto all = total();
    const auto ms = [](std::chrono::nanoseconds spent) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", double(spent.count()) / 1e6);
        return std::string(text);
    };
    std::string line = "total_ms=" + ms(all);
    for (const auto& share : heaviest(most)) {
        char part[16];
        // With no time tallied the share prints as 0.0% instead of dividing by zero; 1.5 ms out of
        // 6 prints as 25.0%.
        std::snprintf(
            part, sizeof part, "%.1f%%",
            all.count() > 0 ? 100.0 * double(share.spent.count()) / double(all.count()) : 0.0);
        line += " [" + share.party + "]=" + ms(share.spent) + "ms/" + part;
    }
    return line;
}

namespace {

std::chrono::nanoseconds thread_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

ThreadTimeFor::ThreadTimeFor(PartyTime* time, std::string_view party) : time_(time) {
    if (time_ != nullptr) {
        party_ = party;
        began_ = thread_time();
    }
}

ThreadTimeFor::~ThreadTimeFor() {
    if (time_ != nullptr) {
        // The clock belongs to the calling thread, so the object must be destroyed on the thread
        // that made it.
        time_->add(party_, thread_time() - began_);
    }
}

}  // namespace velmarin::app

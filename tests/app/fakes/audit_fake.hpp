/*
 * Stands in for the audit log port with a list in memory, oldest event first, guarded by one mutex
 * so that events may arrive from several threads. Reading walks the list from its end, and pruning
 * cuts from its front. Row numbers are positions in the current list, not stored ids, so they
 * shift once something has been pruned.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/port/audit.hpp"

namespace velmarin::app {

// Readable events in test failures.
inline void PrintTo(const AuditEvent& event, std::ostream* out) {
    *out << "{" << event.event << ", " << (event.device ? event.device->text() : "no device")
         << ", \"" << event.detail << "\"}";
}

}  // namespace velmarin::app

namespace velmarin::app::testing {

// Keeps every recorded event in order; `recent` answers them as rows, newest first.
class RecordingAuditLog final : public AuditLog {
  public:
    void record(AuditEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    std::expected<std::vector<AuditRecord>, domain::StoreError> recent(
        std::uint32_t limit) override {
        std::lock_guard lock(mutex_);
        // Noted ahead of the failure check, so a refused read still shows the limit it asked for.
        recent_limits_.push_back(limit);
        if (fail_recent_) {
            return std::unexpected(*fail_recent_);
        }
        std::vector<AuditRecord> rows;
        // `i` is the 1-based position, which keeps the unsigned count from passing below zero.
        // With three events and a limit of 2 the rows are numbered 3 and 2; a limit of 0 gives
        // none.
        for (auto i = events_.size(); i > 0 && rows.size() < limit; --i) {
            const auto& e = events_[i - 1];
            rows.push_back(AuditRecord{static_cast<std::int64_t>(i), std::chrono::sys_seconds{},
                                       e.event, e.device, e.detail});
        }
        return rows;
    }

    std::expected<std::uint64_t, domain::StoreError> prune(std::chrono::system_clock::time_point,
                                                           std::uint32_t keep) override {
        std::lock_guard lock(mutex_);
        // Leaves early so that the unsigned subtraction below cannot wrap.
        if (events_.size() <= keep) {
            return 0;
        }
        // Only the count decides, the cut-off time is ignored: five events with `keep` 2 lose the
        // oldest three, and 3 is returned.
        const auto gone = events_.size() - keep;
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(gone));
        return gone;
    }

    std::vector<AuditEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count(events_, event, &AuditEvent::event));
    }
    // The row counts `recent` was asked for, in order.
    std::vector<std::uint32_t> recent_limits() const {
        std::lock_guard lock(mutex_);
        return recent_limits_;
    }
    void fail_recent(std::optional<domain::StoreError> error) {
        std::lock_guard lock(mutex_);
        fail_recent_ = std::move(error);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<AuditEvent> events_;
    std::optional<domain::StoreError> fail_recent_;
    std::vector<std::uint32_t> recent_limits_;
};

}  // namespace velmarin::app::testing

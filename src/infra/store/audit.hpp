#pragma once

#include <memory>

#include "app/port/audit.hpp"
#include "app/port/clock.hpp"

namespace velmarin::infra {

class Store;

// The enrolment history in the audit table. Writing never fails the operation that reports it:
// a row that cannot be written is logged and dropped.
class StoredAudit final : public app::AuditLog {
  public:
    StoredAudit(std::shared_ptr<Store> store, std::shared_ptr<const app::Clock> clock)
        : store_(std::move(store)), clock_(std::move(clock)) {}

    void record(app::AuditEvent event) override;
    std::expected<std::vector<app::AuditRecord>, domain::StoreError> recent(
        std::uint32_t limit) override;
    std::expected<std::uint64_t, domain::StoreError> prune(
        std::chrono::system_clock::time_point before, std::uint32_t keep) override;

  private:
    std::shared_ptr<Store> store_;
    std::shared_ptr<const app::Clock> clock_;
};

}  // namespace velmarin::infra

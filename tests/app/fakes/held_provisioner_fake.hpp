/*
 * Simulates a long download that a test controls from another thread. The installing thread
 * reports progress, counts itself and sleeps; the test waits for that count, then releases it or
 * requests a stop through the token. Verifying and removing do nothing and answer at once.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <source_location>
#include <stop_token>

#include "app/port/model_provisioner.hpp"
#include "tests/app/fakes/limited_wait.hpp"

namespace velmarin::app::testing {

// An install that reports once, then waits until the test lets it end (with `outcome`) or it is
// cancelled.
class HeldProvisioner final : public ModelProvisioner {
  public:
    std::expected<void, domain::ProvisionError> install(const CatalogueEntry&,
                                                        ProgressCallback progress,
                                                        std::stop_token cancel) override {
        // Reported before the mutex is taken, so the callback may call this object without
        // deadlock, and before the count is raised, so whoever sees the count knows the report was
        // made.
        progress(InstallProgress{
            .downloaded_bytes = 10, .total_bytes = 100, .stage = InstallStage::Downloading});
        std::unique_lock lock(mutex_);
        ++installs_;
        changed_.notify_all();
        // The wait returns the state of the flag, so when a release and a cancellation coincide,
        // the release wins.
        if (!changed_.wait(lock, cancel, [this] { return released_; })) {
            return std::unexpected(domain::ProvisionError::cancelled());
        }
        // One release ends one install. A release made ahead of time is kept and lets the next
        // install through at once.
        released_ = false;
        return outcome_;
    }
    std::expected<bool, domain::ProvisionError> verify(const CatalogueEntry&) override {
        return false;
    }
    std::expected<std::uint64_t, domain::ProvisionError> remove(const CatalogueEntry&) override {
        return 0;
    }
    std::uint64_t partial_bytes(const CatalogueEntry&) override { return 0; }

    void release(std::expected<void, domain::ProvisionError> outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        released_ = true;
        changed_.notify_all();
    }
    // Returns once `count` installs have begun; fails the test where it waited after the limit.
    void wait_for_installs(int count,
                           std::source_location where = std::source_location::current()) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFakeWaitLimit, [&] { return installs_ >= count; })) {
            lock.unlock();
            waited_in_vain(std::to_string(count) + " install(s) begun", where);
        }
    }
    int installs() {
        std::lock_guard lock(mutex_);
        return installs_;
    }

  private:
    std::mutex mutex_;
    // The `_any` variant is needed because only it can wait with a stop token.
    std::condition_variable_any changed_;
    int installs_ = 0;
    bool released_ = false;
    std::expected<void, domain::ProvisionError> outcome_;
};

}  // namespace velmarin::app::testing

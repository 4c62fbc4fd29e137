#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/port/peer_discovery.hpp"
#include "app/sync/bounded_queue.hpp"

namespace velmarin::app::testing {

// A watch fed by the test: what it pushes comes out of `next`; closing the feed ends the watch.
// `alive` counts the watches not yet destroyed.
class FakePeerBrowse final : public PeerBrowse {
  public:
    FakePeerBrowse(std::shared_ptr<BoundedQueue<DiscoveredPeer>> feed,
                   std::shared_ptr<std::atomic<int>> alive)
        : feed_(std::move(feed)), alive_(std::move(alive)) {
        ++*alive_;
    }
    ~FakePeerBrowse() override { --*alive_; }

    std::optional<DiscoveredPeer> next(std::stop_token stop) override {
        return feed_->pop(std::move(stop));
    }

  private:
    std::shared_ptr<BoundedQueue<DiscoveredPeer>> feed_;
    std::shared_ptr<std::atomic<int>> alive_;
};

// Every browse reads the one feed, or fails with the text given to `fail_with`.
class FakePeerBrowser final : public PeerBrowser {
  public:
    std::expected<std::unique_ptr<PeerBrowse>, std::string> browse() override {
        std::lock_guard lock(mutex_);
        if (failure_) {
            return std::unexpected(*failure_);
        }
        return std::make_unique<FakePeerBrowse>(feed, alive);
    }

    // Browses run on the server's threads, hence the lock.
    void fail_with(std::string failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }

    std::shared_ptr<BoundedQueue<DiscoveredPeer>> feed =
        std::make_shared<BoundedQueue<DiscoveredPeer>>(16);
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);

  private:
    std::mutex mutex_;
    std::optional<std::string> failure_;
};

}  // namespace velmarin::app::testing

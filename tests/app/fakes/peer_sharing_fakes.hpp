/*
 * Answers for a workstation that shares with peers, without touching the network: announcing,
 * naming the host and opening a port all succeed. Only the announcement keeps state, an optional
 * window id under a mutex, which a test can read back while other threads announce.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/peer_discovery.hpp"
#include "app/port/peer_listener.hpp"
#include "app/port/sharing_host.hpp"

namespace velmarin::app::testing {

// Remembers what this workstation announces; `window_id` is nothing while unannounced.
class RecordingAnnouncement final : public PeerAnnouncement {
  public:
    std::expected<void, std::string> announce(std::string_view, std::string_view, std::uint16_t,
                                              std::string_view window_id) override {
        std::lock_guard lock(mutex_);
        window_id_ = std::string(window_id);
        return {};
    }
    // Leaves the announcement standing with an empty id: after announcing "w1" and this call,
    // window_id() gives an empty string, whereas after withdrawing it gives nothing. Without an
    // announcement there is nothing to clear, and the call still succeeds.
    std::expected<void, std::string> clear_window_id() override {
        std::lock_guard lock(mutex_);
        if (window_id_) {
            window_id_->clear();
        }
        return {};
    }
    void withdraw_announcement() override {
        std::lock_guard lock(mutex_);
        window_id_.reset();
    }
    std::optional<std::string> window_id() {
        std::lock_guard lock(mutex_);
        return window_id_;
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> window_id_;
};

// Fixed answers, with no LAN address to offer.
class FixedSharingHost final : public SharingHost {
  public:
    std::string host_name() override { return "front-desk"; }
    std::vector<std::string> lan_addresses() override { return {}; }
};

// Opens on any port, answering it or 50443 for 0.
class FakePeerListener final : public PeerListenerControl {
  public:
    std::expected<std::uint16_t, std::string> open(std::string_view, std::string_view,
                                                   std::uint16_t port) override {
        return port == 0 ? std::uint16_t{50443} : port;
    }
    void close() override {}
};

}  // namespace velmarin::app::testing

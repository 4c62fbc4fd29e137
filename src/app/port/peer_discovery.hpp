#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::app {

// Another workstation as a watch of the local network saw it change: arrived or changed
// (`present`), or gone. Its texts come from the network as they were sent and may not be UTF-8.
struct DiscoveredPeer {
    std::string name;
    std::string window_id;
    std::string hostname;
    std::vector<std::string> addresses;  // every IPv4 address first
    std::uint16_t peer_port = 0;
    bool present = false;

    friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};

// This workstation's announcement on the local network while sharing is on, and whether it offers
// to pair right now. A failure is the DNS-SD library's text and leaves the announcement as it was.
class PeerAnnouncement {
  public:
    virtual ~PeerAnnouncement() = default;

    // Registers this workstation, or registers it again with new values. The instance name is
    // worked out at the first call and kept until the announcement is withdrawn.
    virtual std::expected<void, std::string> announce(std::string_view name,
                                                      std::string_view host_name,
                                                      std::uint16_t port,
                                                      std::string_view window_id) = 0;
    // Registers again without the window id, when one is announced.
    virtual std::expected<void, std::string> clear_window_id() = 0;
    // Says goodbye and forgets the instance name; nothing when not announced.
    virtual void withdraw_announcement() = 0;
};

// One watch of the local network: the receiving end of its channel. Destroying it ends the watch
// at once, with whatever it runs on.
class PeerBrowse {
  public:
    virtual ~PeerBrowse() = default;

    // The next change, waiting while there is none; nothing once the watch has ended or when
    // `stop` is requested first.
    virtual std::optional<DiscoveredPeer> next(std::stop_token stop) = 0;
};

// Watching the local network for the other workstations that announce themselves.
class PeerBrowser {
  public:
    virtual ~PeerBrowser() = default;

    // A new watch, or the DNS-SD library's text when it cannot start.
    virtual std::expected<std::unique_ptr<PeerBrowse>, std::string> browse() = 0;
};

}  // namespace velmarin::app

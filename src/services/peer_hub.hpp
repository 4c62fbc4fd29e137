#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/port/paired_peers.hpp"
#include "app/port/pairing_window.hpp"
#include "app/port/peer_discovery.hpp"
#include "app/sync/named_lock.hpp"

namespace velmarin::services {

// What this workstation answers as while sharing is on.
struct SharingIdentity {
    std::string self_peer_id;
    std::string name;
    std::string cert_pem;
    std::string hostname;
    app::CertificatePin pin{};
    std::uint16_t port = 0;
};

// The one meeting point of peer sharing in this process: the sharing identity under "the peer
// hub", beside the pairing window, the paired peers and the announcement, so that switching
// sharing off is one operation. The Peering and Pairing services and the peer listener share it.
class PeerHub {
  public:
    PeerHub(std::shared_ptr<app::PairingWindow> window, std::shared_ptr<app::PairedPeers> peers,
            std::shared_ptr<app::PeerAnnouncement> announcement);

    void set_identity(SharingIdentity identity);
    // None while sharing is off.
    std::optional<SharingIdentity> identity();
    bool sharing() { return identity().has_value(); }
    // The window closes ("closed"), the peers are forgotten, the announcement is withdrawn, and
    // then the identity goes.
    void disable();

    app::PairingWindow& window() { return *window_; }
    app::PairedPeers& peers() { return *peers_; }
    app::PeerAnnouncement& announcement() { return *announcement_; }

  private:
    struct State {
        std::optional<SharingIdentity> identity;
    };

    std::shared_ptr<app::PairingWindow> window_;
    std::shared_ptr<app::PairedPeers> peers_;
    std::shared_ptr<app::PeerAnnouncement> announcement_;
    app::Guarded<State> state_;
};

}  // namespace velmarin::services

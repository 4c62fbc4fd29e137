#include "services/peer_hub.hpp"

#include <stdexcept>
#include <utility>

namespace velmarin::services {

namespace {

constexpr std::string_view kLock = "the peer hub";

template <typename T>
std::shared_ptr<T> part(std::shared_ptr<T> p) {
    if (!p) {
        throw std::invalid_argument("the peer hub needs all of its parts");
    }
    return p;
}

}  // namespace

PeerHub::PeerHub(std::shared_ptr<app::PairingWindow> window,
                 std::shared_ptr<app::PairedPeers> peers,
                 std::shared_ptr<app::PeerAnnouncement> announcement)
    : window_(part(std::move(window))),
      peers_(part(std::move(peers))),
      announcement_(part(std::move(announcement))) {}

void PeerHub::set_identity(SharingIdentity identity) {
    lock_or_recover(state_, kLock)->identity = std::move(identity);
}

std::optional<SharingIdentity> PeerHub::identity() {
    return lock_or_recover(state_, kLock)->identity;
}

void PeerHub::disable() {
    window_->close(app::CloseReason::Closed);
    peers_->replace({});
    announcement_->withdraw_announcement();
    lock_or_recover(state_, kLock)->identity.reset();
}

}  // namespace velmarin::services

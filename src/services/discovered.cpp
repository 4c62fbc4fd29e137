/*
 * Copies a discovered peer into its protocol message, passing its name, window id, hostname and
 * each address through lossy_utf8, while port and presence go over unchanged.
 */
#include "services/discovered.hpp"

#include "domain/utf8.hpp"

namespace velmarin::services {

v1::Discovered discovered_message(const app::DiscoveredPeer& peer) {
    v1::Discovered message;
    message.set_name(domain::lossy_utf8(peer.name));
    message.set_window_id(domain::lossy_utf8(peer.window_id));
    message.set_hostname(domain::lossy_utf8(peer.hostname));
    for (const auto& address : peer.addresses) {
        message.add_addresses(domain::lossy_utf8(address));
    }
    message.set_peer_port(peer.peer_port);
    message.set_present(peer.present);
    return message;
}

}  // namespace velmarin::services

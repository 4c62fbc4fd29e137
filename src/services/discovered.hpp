#pragma once

#include "app/port/peer_discovery.hpp"
#include "velmarin/v1/peering.pb.h"

namespace velmarin::services {

// A change seen on the network as Browse sends it. Every text came from another machine and is
// made valid UTF-8 first: a protobuf string that is not would break the client's stream.
v1::Discovered discovered_message(const app::DiscoveredPeer& peer);

}  // namespace velmarin::services

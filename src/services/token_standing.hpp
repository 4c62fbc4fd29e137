#pragma once

#include <optional>
#include <string>

#include "services/connection_peers.hpp"

namespace velmarin::services {

// Until when a token of the call's workstation stands on its connection: the one the call came
// with (`token_ends`; none for one without an end), or a later one renewed there.
ConnectionPeers::Clock::time_point token_stands_until(
    std::optional<ConnectionPeers::Clock::time_point> token_ends, const std::string& subject,
    const std::optional<ConnectionPeers::Connection>& connection);

}  // namespace velmarin::services

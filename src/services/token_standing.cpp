/*
 * Works out how long a workstation's token holds on a connection: the later of the end its call
 * came with and any renewal recorded there for the same subject.
 */
#include "services/token_standing.hpp"

#include <algorithm>

namespace velmarin::services {

ConnectionPeers::Clock::time_point token_stands_until(
    std::optional<ConnectionPeers::Clock::time_point> token_ends, const std::string& subject,
    const std::optional<ConnectionPeers::Connection>& connection) {
    // No end counts as the furthest time there is, which no renewal can exceed.
    auto until = token_ends.value_or(ConnectionPeers::Clock::time_point::max());
    if (connection) {
        if (const auto renewed = ConnectionPeers::standing(*connection, subject)) {
            until = std::max(until, *renewed);
        }
    }
    return until;
}

}  // namespace velmarin::services

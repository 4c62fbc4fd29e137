#include "server/front_door/connection_shares.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace velmarin::server {

ConnectionShares connection_shares(std::uint64_t open_files) {
    const auto reserved = std::min(std::max<std::uint64_t>(open_files / 4, 1024), open_files / 2);
    const auto room = (open_files - reserved) / (kDescriptorsPerConnection + kWaitingPerConnection);
    const auto wanted = std::uint64_t(kMainConnections.in_all + kPeerConnections.in_all);
    ConnectionShares shares{
        .main = kMainConnections, .peer = kPeerConnections, .reserved = reserved, .tight = false};
    if (room >= wanted) {
        return shares;
    }
    shares.tight = true;
    auto shrink = [room, wanted](ConnectionLimits limits) {
        const int in_all = std::max(1, int(std::uint64_t(limits.in_all) * room / wanted));
        return ConnectionLimits{.per_network = std::min(limits.per_network, in_all),
                                .in_all = in_all};
    };
    shares.main = shrink(kMainConnections);
    shares.peer = shrink(kPeerConnections);
    return shares;
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max() / 2;
    }
    return limit.rlim_cur;
}

}  // namespace velmarin::server

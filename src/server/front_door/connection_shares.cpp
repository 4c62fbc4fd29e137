#include "server/front_door/connection_shares.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace velmarin::server {

namespace {

std::uint64_t descriptors(const ConnectionLimits& limits) {
    return std::uint64_t(limits.in_all) * kDescriptorsPerConnection +
           std::uint64_t(limits.waiting) * kDescriptorsPerWaiting;
}

}  // namespace

ConnectionShares connection_shares(std::uint64_t open_files) {
    const auto reserved = std::min(std::max<std::uint64_t>(open_files / 4, 1024), open_files / 2);
    const auto room = open_files - reserved;
    ConnectionShares shares{
        .main = kMainConnections, .peer = kPeerConnections, .reserved = reserved, .tight = false};
    if (descriptors(kMainConnections) + descriptors(kPeerConnections) <= room) {
        return shares;
    }
    shares.tight = true;
    // Shrunk, a listener holding B lets in B / (2 T) a second, and its line holds that rate for
    // the line's wait: with T = 2 s and a 4 s wait, as many as B, so each place costs the
    // descriptors of a connection and of one waiting.
    const auto progress = std::uint64_t(kTimeToProgress.count());
    const auto wait = std::uint64_t(kLineWait.count());
    const auto per_place =
        kDescriptorsPerConnection + kDescriptorsPerWaiting * wait / (2 * progress);
    const auto wanted = std::uint64_t(kMainConnections.in_all + kPeerConnections.in_all);
    auto shrink = [&](const ConnectionLimits& limits) {
        const auto in_all =
            std::max<std::uint64_t>(1, std::uint64_t(limits.in_all) * room / (per_place * wanted));
        const auto per_second =
            std::clamp<std::uint64_t>(in_all / (2 * progress), 1, std::uint64_t(limits.per_second));
        return ConnectionLimits{.in_all = int(in_all),
                                .per_second = int(per_second),
                                .waiting = int(per_second * wait)};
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

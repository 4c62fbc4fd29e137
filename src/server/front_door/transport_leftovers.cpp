/*
 * Keeps a running total of calls left on closed connections and uses it to decide whether an
 * address may open another. Entries are added as connections close and leave only when a look
 * finds their descriptor closed or reused, so the total falls only through those looks.
 */
#include "server/front_door/transport_leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace velmarin::server {

void TransportLeftovers::left(int transport_fd, const std::string& address, std::size_t calls) {
    struct stat status {};
    if (::fstat(transport_fd, &status) != 0) {
        return;
    }
    const auto counted = std::max<std::size_t>(calls, 1);
    // Device and inode identify the socket itself, because the descriptor number alone can be
    // reused.
    held_.push_back({.fd = transport_fd,
                     .inode = status.st_ino,
                     .device = status.st_dev,
                     .address = address,
                     .calls = counted});
    calls_ += counted;
}

bool TransportLeftovers::look() {
    const auto before = held_.size();
    std::erase_if(held_, [this](const Held& held) {
        struct stat status {};
        // The descriptor is gRPC's until it closes it; a number in use again is another socket.
        const bool gone = ::fstat(held.fd, &status) != 0 || status.st_ino != held.inode ||
                          status.st_dev != held.device;
        if (gone) {
            // The total must drop by the same amount that was added, so it stays the sum over the
            // held entries.
            calls_ -= held.calls;
        }
        return gone;
    });
    return held_.size() != before;
}

bool TransportLeftovers::has_room(const std::string& address) const {
    // With a bound of 100 and 150 calls left, an address that left some waits while a newcomer is
    // admitted; at 200 both wait.
    return calls_ < bound_ || (calls_ < 2 * bound_ && left_by(address) == 0);
}

std::size_t TransportLeftovers::left_by(const std::string& address) const {
    std::size_t calls = 0;
    for (const auto& held : held_) {
        if (held.address == address) {
            calls += held.calls;
        }
    }
    return calls;
}

}  // namespace velmarin::server

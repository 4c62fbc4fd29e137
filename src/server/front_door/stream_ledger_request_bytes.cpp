#include <array>
#include <span>
#include <utility>

#include "server/front_door/stream_ledger.hpp"

// What strangers' requests make the transport hold: the bytes of requests without a token that the
// server has not answered yet, weighed as the streams are.
namespace velmarin::server {

void StreamLedger::make_room_for_request_bytes(Seat& seat, int bytes, Clock::time_point now) {
    if (!seat.in_ledger) {
        return;
    }
    const auto path = stranger_path(seat);
    // The holder whose bound is met: an address (within its /64, or as its own IPv4 network), a
    // /64, the listener.
    const bool net64 = seat.net64 && !seat.own_network;
    const std::pair<std::size_t, int> bounds[] = {
        {2, limits_.request_bytes_per_address},
        {net64 ? 1 : 0, net64 ? limits_.request_bytes_per_net64 : 0},
        {0, limits_.request_bytes_per_listener}};
    for (const auto& [within, bound] : bounds) {
        if (bound <= 0) {
            continue;
        }
        const auto holder = std::span<const std::uintptr_t>(path).first(within);
        while (request_bytes_.of(holder) + bytes > bound) {
            // Bytes are weighed one by one: whoever holds more gives way, the sender too where it
            // holds the most, and the one sending with less is never the one refused.
            const auto turn = request_bytes_.giving_way(path, within, 1);
            if (!turn) {
                break;
            }
            auto& giver = *reinterpret_cast<Seat*>(turn->path.back());
            if (!giver.give_up_request_bytes || !giver.give_up_request_bytes(now)) {
                break;
            }
            if (&giver != &seat) {
                cut_off_.push_back(giver.owner);
            }
        }
    }
}

void StreamLedger::count_request_bytes(Seat& seat, int change) {
    seat.request_bytes += change;
    if (seat.in_ledger) {
        request_bytes_.add(stranger_path(seat), change);
    }
}

}  // namespace velmarin::server

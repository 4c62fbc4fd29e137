#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/sync/turn_order.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// Connections the listener has accepted that the gate's thread has not looked at yet. The thread
// takes them a round at a time: every one from a standing address of a workstation or peer whose
// token stands there (PartyStanding) when it came first, then a few of the strangers' by turns
// (app::TurnOrder: the /64 looked at least lately first, within it the address, within it the
// connection that came first); the other strangers wait for a later round. Looking at a stranger's
// connection costs a close or a TLS handshake (on the handshake worker's thread), and a flood
// reopens whatever is closed at once: so however fast strangers elsewhere come, a round holds only
// a bounded piece of their work, a workstation's new connection is looked at in the next round
// rather than behind all of theirs, and a stranger's from a /64 looked at less lately than theirs
// goes before them.
class Arrivals {
  public:
    struct Arrival {
        int fd = -1;
        SocketAddress peer;
        // SocketAddress::network_key and address_key, made on the listener's thread.
        std::string network;
        std::string address;
    };
    // Whether connections from an address are looked at first.
    using Standing = std::function<bool(const std::string& address)>;

    // `most`: arrivals held before the listener is told to take no more for a moment.
    explicit Arrivals(std::size_t most);
    ~Arrivals();
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    // Any thread. Holds `fd` until a round takes it; whether more may come at once.
    bool add(int fd, const SocketAddress& peer);
    // Those to look at this round: all from standing addresses, then `strangers` of the others at
    // most; their descriptors are the caller's from now.
    std::vector<Arrival> round(const Standing& standing, std::size_t strangers);
    // Whether any is left for a round.
    bool empty() const;

  private:
    std::size_t most_;
    mutable std::mutex mutex_;
    // Come since the last round.
    std::deque<Arrival> came_;
    // All held, those come and those in line.
    std::size_t held_ = 0;
    // Strangers' left for a later round; the gate's thread's own.
    std::unordered_map<std::uint64_t, Arrival> line_;
    app::TurnOrder turns_;
    std::uint64_t next_ = 0;
};

}  // namespace velmarin::server

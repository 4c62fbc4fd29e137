#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// Connections the listener has accepted that the gate's thread has not looked at yet. The thread
// takes them a round at a time: every one from an address known for a workstation or peer whose
// token stands there (PartyStanding) first, then a few of the strangers', in the order they came;
// the other strangers wait for the next round. Looking at a stranger's connection costs a close or
// a TLS handshake (on the handshake worker's thread), and a flood reopens whatever is closed at
// once: so however fast strangers elsewhere come, a round holds only a bounded piece of their work,
// and a workstation's new connection is looked at in the next round rather than behind all of
// theirs.
class Arrivals {
  public:
    struct Arrival {
        int fd = -1;
        SocketAddress peer;
        // SocketAddress::address_key, made on the listener's thread.
        std::string address;
    };
    // Whether connections from an address are looked at first.
    using Known = std::function<bool(const std::string& address)>;

    // `most`: arrivals held before the listener is told to take no more for a moment.
    explicit Arrivals(std::size_t most) : most_(most) {}
    ~Arrivals();
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    // Any thread. Holds `fd` until a round takes it; whether more may come at once.
    bool add(int fd, const SocketAddress& peer);
    // Those to look at this round: all from known addresses, then `strangers` of the others at
    // most; their descriptors are the caller's from now.
    std::vector<Arrival> round(const Known& known, std::size_t strangers);
    // Whether any is left for a round.
    bool empty() const;

  private:
    std::size_t most_;
    mutable std::mutex mutex_;
    std::deque<Arrival> held_;
};

}  // namespace velmarin::server

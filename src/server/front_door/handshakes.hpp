#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/sync/turn_order.hpp"
#include "server/front_door/client_end.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// Does the TLS handshakes of the gate's new connections on a thread of its own. Each costs the
// server a key exchange and a signature, which a client that sends the same ClientHello again and
// again makes at no cost to itself: on the gate's thread they would hold every other connection's
// turn, here they take one processor at most.
//
// Connections from standing addresses of a workstation or peer (PartyStanding) go first: each round
// does every one of theirs that is ready, then one stranger's step, so a workstation's handshake
// waits for the one under way at most. Strangers' steps go by turns (app::TurnOrder): the /64
// served least lately first, within it the address served least lately, within it the connection
// whose step has waited longest. Least lately served rather than fewest steps taken lately: it
// holds a newcomer's step behind one step of each busy /64 at most, whatever each did before,
// where counting steps would put a /64 whose workstations all restarted at once behind every
// flooding /64 until their counts caught up. A /64 served nothing lately goes first.
//
// Above the /64s, the steps that begin a handshake (a ClientHello) and those that go on with one
// the server has answered take turns the same way, each kind with its own /64s' turns. A client
// signing in needs two steps; counted as one kind, the /64 its first step was served for went
// behind every busy /64 for its second, so half-done handshakes from 600 /64s held a sign-in's
// last step behind 600 ClientHellos, past the handshake's deadline on a busy machine. A flood
// that sends one ClientHello and no more has no step of the second kind, and one that trickles
// its answers takes every other step at most, so neither holds up the other kind.
//
// Ownership: a connection's ClientEnd (its socket and TLS session) has one owner at a time.
// begin() moves it here, and from then on only this thread touches it, until it either closes it
// (its handshake failed, or drop() asked) or gives it back through finished(). The gate keeps its
// own record of the connection meanwhile, without the ClientEnd: closing that record closes
// nothing of the socket, and a drop() that crosses a handshake given back is a no-op here, the
// gate then closing what comes back for a connection it no longer has.
class Handshakes {
  public:
    struct Finished {
        std::uint64_t id;
        // Null when the handshake failed: the worker has closed it already.
        std::unique_ptr<ClientEnd> client;
    };

    // `wake` is called on the worker's thread when finished handshakes wait to be taken.
    explicit Handshakes(std::function<void()> wake);
    // Closes the connections still here, and those finished and not taken.
    ~Handshakes();
    Handshakes(const Handshakes&) = delete;
    Handshakes& operator=(const Handshakes&) = delete;

    // Takes the connection's handshake over, from `peer`; `standing`: its address is a standing
    // address of a party.
    void begin(std::uint64_t id, std::unique_ptr<ClientEnd> client, const SocketAddress& peer,
               bool standing);
    // The connection is closed on the worker's thread, unless its handshake has ended already.
    void drop(std::uint64_t id);
    // The handshakes ended since, done or failed.
    std::vector<Finished> finished();
    // Steps that wait for this thread, not for their client: connections begun whose first step
    // has not run, and those whose client has sent what their next step needs. A handshake whose
    // client says nothing more counts nothing. The gate lets no more connections in while it is
    // at its bound, so that the line, not the thread's queue, holds what the thread cannot keep
    // up with: there a connection whose client gives up is dropped at once, where here it would
    // hold its place until its turn came.
    std::size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }

  private:
    // The kind of its next step (whether its handshake has begun), its network
    // (SocketAddress::network_key) and its address.
    using Path = std::array<std::string, 3>;
    struct Begun {
        std::uint64_t id;
        std::unique_ptr<ClientEnd> client;
        Path path;
        bool standing;
    };
    struct Job {
        std::unique_ptr<ClientEnd> client;
        Path path;
        bool standing = false;
        bool registered = false;
        // Its next step waits for this thread (counted in backlog_).
        bool ready = true;
    };

    void run();
    // What the gate asked since; false once the worker must stop.
    bool take_asked(std::vector<std::uint64_t>& standing_ready);
    void step(std::uint64_t id);
    // A stranger's connection has a step to go on with.
    void stranger_ready(std::uint64_t id, const Job& job);
    void forget(std::unordered_map<std::uint64_t, Job>::iterator job);
    // `job` has a step to run, or has just run it.
    void set_ready(Job& job, bool ready);
    void hand_back();

    std::function<void()> wake_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;
    std::vector<Begun> begun_;
    std::vector<std::uint64_t> dropped_;
    std::vector<Finished> finished_;
    bool stopping_ = false;
    std::atomic<std::size_t> backlog_{0};

    // The worker's own.
    std::unordered_map<std::uint64_t, Job> jobs_;
    // Strangers' connections with bytes to go on with, by turns.
    app::TurnOrder strangers_;
    std::uint64_t steps_asked_ = 0;
    std::vector<Finished> ended_;
    std::thread thread_;
};

}  // namespace velmarin::server

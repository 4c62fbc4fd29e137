#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/sync/fair_share.hpp"

namespace velmarin::server {

// How many connections one listener holds, and how fast its line lets them in.
struct ConnectionLimits {
    // Held at once, in any state: a stranger's ~2,000 beside the practice's ~100 and the
    // connections let in within their time to make progress (per_second x that time).
    int in_all = 3072;
    // Let in from the line a second, at most.
    int per_second = 1024;
    // Waiting in the line at most: per_second times the line's longest wait.
    int waiting = 4096;
};

// The connections of one listener, counted from the moment they are let in, before any TLS work.
//
// One promise: a connection let in is never displaced within Times::progress of being let in,
// time for its handshake and its first call. The listener's bound is only ever met by a crowd
// past the threat model; a network's or an address's share of it caps nothing while there is
// room. Past the bound, among connections past their time only, the heaviest gives way: the
// network holding the most, within it the address holding the most, within it the connection
// whose client the server has waited on longest (a handshake, a connection not used yet, an idle
// one, each from when the server began to wait on it) before one with a call under way (the
// oldest call first). Connections on which a token stands (a workstation's) are weighed apart
// and go only when nobody else's can, between calls, never during one. A newcomer holds nothing,
// so it is always the one served; the line lets in only as many as places() says can be given.
//
// A handshake, and a connection whose client never opens a stream, end after a while. Those
// deadlines, and the end of each connection's time to make progress, are made in order, so they
// are kept in queues in that order and only the oldest are ever looked at.
class ConnectionRoster {
  public:
    using Clock = std::chrono::steady_clock;

    struct Times {
        std::chrono::milliseconds handshake;
        // Counted from the connection's acceptance.
        std::chrono::milliseconds unused;
        // A connection is never displaced for a newcomer within this of being let in.
        std::chrono::milliseconds progress{2'000};
    };

    // Who holds a connection: its network (SocketAddress::network_key) and its address
    // (SocketAddress::address_key).
    struct Holder {
        std::string network;
        std::string address;
        // Its address was a standing address of a party as the connection came (a workstation
        // restarting on a new channel): none of its strangers.
        bool standing = false;
    };

    ConnectionRoster(int in_all, Times times);

    struct Admission {
        bool admitted = false;
        // The listener was full.
        bool full = false;
        // A connection the newcomer takes the place of, to be closed now; already counted out.
        std::optional<std::uint64_t> displaced;
    };
    // Counts in connection `id` of `holder`, in a free place or in the place of the connection
    // that gives way; refused only when the listener is full and every connection is within its
    // time or a workstation's call.
    Admission admit(std::uint64_t id, Holder holder, Clock::time_point now);
    // How many newcomers could be admitted now: free places and connections that would give way.
    std::size_t places(Clock::time_point now);
    void handshake_done(std::uint64_t id, Clock::time_point now);
    // Its client opened a stream: it is not ended as unused, and gives way only as one in use.
    void streams_opened(std::uint64_t id, Clock::time_point now);
    // Its streams are all closed: the server waits on its client from `now`.
    void streams_closed(std::uint64_t id, Clock::time_point now);
    // A stream with an accepted token opened on it: it is a workstation's from now on; or the
    // last such token is no longer accepted: it is a stranger's again.
    void carries_token(std::uint64_t id, bool carries);
    // Counts it out (a connection not counted, or already out, is ignored).
    void leave(std::uint64_t id);
    // Counts out and answers the connections whose handshake, or whose time unused, is over.
    std::vector<std::uint64_t> expired(Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

    // What the strangers of `address` hold here: its connections that never carried a token and
    // did not come from a standing address. It is the address's own: what a neighbour holds
    // weighs nothing on another address of its /64.
    int strangers_weight(const std::string& address) const;
    // The same for a whole network (SocketAddress::network_key), its addresses together.
    int network_strangers_weight(const std::string& network) const;
    // `changed` is told of each address whose strangers' weight changed.
    void on_strangers_weight(std::function<void(const std::string& address)> changed) {
        strangers_weight_changed_ = std::move(changed);
    }

  private:
    enum class Stage { Handshake, Unused, InUse, Idle };
    // Strangers' connections give way before workstations'.
    enum Tier : std::size_t { kStranger = 0, kWorkstation = 1 };
    struct Entry {
        Holder holder;
        Stage stage = Stage::Handshake;
        bool workstation = false;
        // It carried an accepted token once.
        bool carried = false;
        // Past its time to make progress.
        bool ripe = false;
        // When its present stage began: the server waits on its client from then, or its call
        // has been under way since.
        Clock::time_point since;
    };
    // An address's connections that may give way, in the order they go.
    using Order = std::tuple<bool, Clock::time_point, std::uint64_t>;
    struct Deadline {
        std::uint64_t id;
        Clock::time_point at;
    };

    static std::array<std::string, 2> path_of(const Holder& holder);
    // Whether `entry` may give way, and in which tier.
    static std::optional<Tier> tier_of(const Entry& entry);
    static Order order_of(std::uint64_t id, const Entry& entry);
    // Counts `entry` in (or out of) the tally of those that may give way.
    void offer(std::uint64_t id, const Entry& entry, bool in);
    // Changes `entry` by `change`, kept counted where it belongs.
    template <typename Change>
    void update(std::uint64_t id, Change&& change);
    // Connections whose time to make progress is over may give way from now.
    void ripen(Clock::time_point now);
    std::optional<std::uint64_t> giving_way(const Holder& newcomer) const;
    void count_stranger(const Entry& entry, bool in);
    bool still(std::uint64_t id, Stage stage) const;

    int in_all_;
    Times times_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    // Those that may give way: by tier, counted by network and address, and each address's in
    // the order they go.
    std::array<app::FairShare<std::string>, 2> offered_{app::FairShare<std::string>(2),
                                                        app::FairShare<std::string>(2)};
    std::array<std::unordered_map<std::string, std::set<Order>>, 2> by_address_;
    // In order of acceptance; those that left or moved on are dropped when they come first.
    std::deque<Deadline> handshakes_;
    std::deque<Deadline> unused_;
    std::deque<Deadline> ripening_;
    // strangers_weight() of each address holding any.
    std::unordered_map<std::string, int> strangers_held_;
    std::unordered_map<std::string, int> network_strangers_held_;
    std::function<void(const std::string&)> strangers_weight_changed_;
};

}  // namespace velmarin::server

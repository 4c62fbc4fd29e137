#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/front_door/longest_wait.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// A new connection waiting in the line for its turn, holding nothing but its descriptor.
struct WaitingConnection {
    using Clock = std::chrono::steady_clock;

    std::uint64_t id = 0;
    int fd = -1;
    SocketAddress peer;
    // Its network (SocketAddress::network_key: an IPv4 address, an IPv6 /64) and its address
    // (SocketAddress::address_key), made once.
    std::string network;
    std::string address;
    Clock::time_point since;
    // Its first request carries no token that lets it in.
    bool stranger = false;
    // The gate spoke HTTP/2 to it already (a plain connection, told the server's SETTINGS as
    // it came): closed here, it is told why with a GOAWAY first.
    bool spoke = false;
    // It came from a standing address of a party (PartyStanding).
    bool standing = false;
};

// The connections waiting in the line, kept once: by /64 and address, in the order they came.
// Whose turn comes next and who gives way past a bound are both read from the same parties,
// each holding its count, its weight besides, when it was last served and when its holding last
// changed, so the two can never disagree on who waits where.
// - Turns: by kind (connections that came from a standing address beside strangers', each by
//   the kind it came with, as an address comes to stand or stops while its connections wait),
//   then /64, then address, each served least lately first (one that came to wait with nothing
//   waiting before every other, in the order they came), then the address's connections in the
//   order they came. A party whose rate is spent is set aside until restore(); one left with
//   nothing else to serve is set aside with it, or passed over.
// - Giving way: the /64 holding the most, within it the address holding the most, an address
//   weighed with what it holds besides the line; of those holding as much, the one that changed
//   most lately, so a loop's connections reopened as fast as they are closed take each other's
//   places. Within the address a stranger's, else its newest. A newcomer from a /64 or an
//   address holding nothing always gets a place.
// Nothing of a party is remembered once it stops waiting.
class LineTally {
  public:
    using Clock = std::chrono::steady_clock;
    using Waiting = WaitingConnection;
    // Where a party set aside stands: a kind (its rate spent), a /64 of a kind, an address.
    enum class Level { Kind, Network, Address };

    // `turn`: the line's time for one connection, by which the longest wait is told.
    explicit LineTally(Clock::duration turn);
    ~LineTally();
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;

    // Whether a connection of `network` (of `address`) waits.
    bool holds_network(const std::string& network) const { return networks_.contains(network); }
    bool holds_address(const std::string& address) const {
        return addresses_.contains(address);
    }
    // `waiting` (its network and address filled in) waits from its `since`; ids come growing.
    // Its address, when it comes to wait, is weighed with `besides`; `network_behind` and
    // `address_behind` send its /64 or its address, coming to wait, behind the others of its level
    // as if just served.
    void add(Waiting waiting, int besides, bool network_behind, bool address_behind);
    Waiting* find(std::uint64_t id);
    // Takes `id` out, without a turn.
    std::optional<Waiting> take(std::uint64_t id);
    // The connection whose turn comes next, among the parties not set aside; none when none.
    std::optional<std::uint64_t> next() const;
    // `id` has its turn now: every party on its path is served (one set aside waits again as
    // served now once restored), and it is taken out.
    Waiting serve(std::uint64_t id);
    // The party of `waiting` at `level` has no turn until restore().
    void set_aside(const Waiting& waiting, Level level);
    // Every party set aside waits again in the place it had; `kinds` false: a kind set aside for
    // its rate stays so.
    void restore(bool kinds = true);
    // Who gives way to `newcomer` (not yet waiting) past the bound of all: the id of one
    // waiting, or the newcomer's own.
    std::uint64_t giving_way(const Waiting& newcomer) const;
    // What `address` holds besides is now `besides`.
    void reweigh(const std::string& address, int besides);

    // The connection that came first; none when none waits.
    std::optional<std::uint64_t> oldest() const { return by_arrival_.oldest(); }
    // The longest wait at `now` were they let in oldest first at one turn each.
    Clock::duration latest(Clock::time_point now) const { return by_arrival_.latest(now); }
    std::size_t size() const { return where_.size(); }
    bool empty() const { return where_.empty(); }
    // Each descriptor held, for the line's end.
    std::vector<int> descriptors() const;

  private:
    static constexpr std::size_t kKinds = 2;
    struct Network;
    struct Address;
    // A party's place among its level's parties waiting for turns.
    struct Place {
        std::uint64_t served;
        std::uint64_t order;
        const void* party;

        bool operator<(const Place& other) const;
    };
    // A party's place among its level's parties by what they hold.
    struct Weight {
        int count;
        // Reversed: the most lately changed first.
        std::uint64_t changed;
        const void* party;

        bool operator<(const Weight& other) const;
    };
    // Where a party stands in the turns of its kind; 0 served: not lately.
    struct Turn {
        std::uint64_t served = 0;
        std::uint64_t order = 0;
        // Its parties waiting right below (or connections, for an address); 0: it waits not.
        int waiting = 0;
        // Its children of the kind waiting for turns, whose turn comes first first.
        std::set<Place> turns;
    };
    struct Address {
        std::string key;
        Network* network = nullptr;
        int count = 0;
        int besides = 0;
        std::uint64_t changed = 0;
        // By kind: an address comes to stand, or stops, while its connections wait.
        std::array<Turn, kKinds> turn;
        // Its connections of each kind, in the order they came.
        std::array<std::map<std::uint64_t, Waiting>, kKinds> waiting;
    };
    // Where a connection waits.
    struct Seat {
        Address* address;
        std::size_t kind;
    };
    struct Network {
        std::string key;
        int count = 0;
        std::uint64_t changed = 0;
        std::array<Turn, kKinds> turn;
        // Its addresses, the heaviest first.
        std::set<Weight> heaviest;
    };
    struct Aside {
        Level level;
        std::size_t kind;
        std::string key;
    };

    static Place place_of(const Turn& turn, const void* party) {
        return {.served = turn.served, .order = turn.order, .party = party};
    }
    static Weight weight_of(const Network& network) {
        return {.count = network.count, .changed = network.changed, .party = &network};
    }
    static Weight weight_of(const Address& address) {
        return {.count = address.count, .changed = address.changed, .party = &address};
    }
    // `count` more (or less) held at `address`, besides its connections when `besides`.
    void add_count(Address& address, int count, bool besides);
    // A new served time for the party, placed again where it waits for turns.
    void served(std::size_t kind, std::uint64_t now);
    void served(Network& network, std::size_t kind, std::uint64_t now);
    void served(Address& address, std::size_t kind, std::uint64_t now);
    // The /64's party of `kind` has no turn until restore().
    void set_aside(Network& network, std::size_t kind);
    // The kinds with parties waiting for turns and not set aside, whose turn comes first first.
    std::optional<std::size_t> next_kind() const;
    // Within the address, who gives way: a stranger's, else `newcomer` where it is of it, else
    // its newest.
    static std::uint64_t giving_way_at(const Address& address, std::uint64_t newcomer);

    std::unordered_map<std::string, std::unique_ptr<Network>> networks_;
    std::unordered_map<std::string, std::unique_ptr<Address>> addresses_;
    std::unordered_map<std::uint64_t, Seat> where_;
    // The networks, the heaviest first.
    std::set<Weight> heaviest_;
    std::array<Turn, kKinds> kinds_;
    // A kind whose rate is spent: set aside until a restore of kinds.
    std::array<bool, kKinds> kind_spent_{};
    std::vector<Aside> aside_;
    std::uint64_t turns_ = 0;
    std::uint64_t changes_ = 0;
    // The same connections in the order they came, for the longest wait and the oldest.
    LongestWait by_arrival_;
};

}  // namespace velmarin::server

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/sync/fair_share.hpp"

namespace velmarin::server {

// How many connections one listener holds.
struct ConnectionLimits {
    // From one network (SocketAddress::network_key: an IPv4 address, an IPv6 /64).
    int per_network = 128;
    // From all networks together.
    int in_all = 1024;
    // Connections young at once, from one address and from one network: a workstation
    // restarting opens a channel or two, and the workstations behind one router restart a few at
    // a time; a network opening more is weighed as holding them from the start.
    int young_per_address = 8;
    int young_per_network = 16;
};

// The connections of one listener, counted from the moment they are accepted, before any TLS
// work: who holds how many, and which are idle. A connection is idle from its acceptance until
// its client opens a stream on it, and again once its streams are all closed; its TLS handshake
// and the HTTP/2 preface do not count as use. Once a stream with an accepted token has opened on
// it, a connection is its workstation's.
//
// Holders nest: the listener holds networks (an IPv4 address, an IPv6 /64), a network holds
// addresses, an address holds connections. Past a bound (the network's or the listener's), the
// holder with the most gives way, at the level where it and the newcomer's differ: the network
// with the most, within it the address with the most. A newcomer whose own holder holds as much
// as any takes the place of its own holder's idle connection, or is refused; one from a holder
// with less always takes a place, so whoever fills a bound cannot keep it. Workstations'
// connections are counted apart and go last: while the bound holds any connection that never
// carried a token, only those give way, weighed among themselves; a workstation's connection is
// displaced only between calls, by the same rule among workstations' connections, and never
// while a call is under way on it. A connection just opened is young for a few seconds, until it
// carries a token: its client has not had the time to send one (a workstation restarting opens a
// channel, authenticates and only then calls with its token). Young connections give way only
// where the bound holds no stranger's settled connection, so restarting workstations that make
// their /64 the heaviest are not pushed out by strangers holding token-free streams. Only a few
// of an address's or a network's connections are young at once, so a network opening many is
// weighed by them as before; once an address's young places are full, a newcomer there takes the
// place of the first of them calling without a token (a young place is for a channel that has not
// had the time to call with its token); once a network's are, a newcomer from an address holding
// fewer of them takes the place of the first of the address holding the most.
// Strangers' settled connections are weighed together with the young ones of their own address:
// an address holding one settled and three young (half-done handshakes reopened as fast as they
// are dropped) holds four, and gives way before a workstation's channel holding one that is still
// authenticating past its youth. Among addresses of a network holding as much, the one whose
// strangers' connections gave way the most in the last ten seconds gives way first: a neighbour
// reconnecting as fast as it is displaced, never a new address that has spent nothing yet (a
// workstation signing in there for the first time).
//
// Within the address that gives way, those that never carried a call go first, in this order:
// - connections past their handshake that never opened a stream, those ready longest first: a
//   workstation calls as soon as its channel is up, within milliseconds, so one that has not is
//   either that moment's newcomer or held open by somebody who makes no calls; one still in its
//   first moments (Times::young from its acceptance) goes last of all, after calls under way:
//   before its token a workstation's new channel is one of its address's, and a stranger
//   reconnecting there as fast as it is displaced would otherwise take its place each time;
// - then handshakes, those whose first step found the hello not whole first (a workstation's
//   comes whole in one piece), then the oldest first: a workstation finishes its own in
//   milliseconds, and a handshake just begun may well be one, as the newcomer itself is, but on
//   a loaded machine its handshake outlasts the turns of half-sent hellos let in at its address;
// - then connections that carried calls, the longest idle first;
// - and, of a holder with more than the newcomer's, connections with calls under way, the
//   oldest first: a stranger holding many streams open must not keep its place by that.
// A handshake, and a connection whose client never opens a stream, end after a while. Those
// deadlines are made in order, so they are kept in queues in that order and only the oldest are
// ever looked at.
class ConnectionRoster {
  public:
    using Clock = std::chrono::steady_clock;

    struct Times {
        std::chrono::milliseconds handshake;
        // Counted from the connection's acceptance.
        std::chrono::milliseconds unused;
        // How long a connection is young from its acceptance; none: never.
        std::chrono::milliseconds young{0};
        // A young connection whose handshake the server answered is settled once its client has
        // said nothing more for this long: a workstation's client goes on within moments.
        std::chrono::milliseconds silent{2'000};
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

    ConnectionRoster(ConnectionLimits limits, Times times);

    enum class Bound { None, PerNetwork, InAll };
    struct Admission {
        bool admitted = false;
        // The bound the newcomer met, if any.
        Bound bound = Bound::None;
        // A connection the newcomer takes the place of, to be closed now; already counted out.
        std::optional<std::uint64_t> displaced;
    };
    // Counts in connection `id` of `holder`, unless it would pass a bound with no connection to
    // take the place of.
    Admission admit(std::uint64_t id, Holder holder, Clock::time_point now);
    void handshake_done(std::uint64_t id);
    // The handshake's first step found its client's hello not whole yet, or answered it: one
    // whose hello has not come whole gives way before other handshakes, as the server waits for
    // its client there, where a workstation's hello comes whole in one piece.
    // A young one answered at `now` whose client says nothing more within Times::silent is
    // settled from then: youth is for a channel that has not had the time to call with its token,
    // not for half-done handshakes held open (they would otherwise stay young, and a workstation's
    // young channels the only ones left to give way).
    void hello_seen(std::uint64_t id, bool answered, Clock::time_point now);
    // Its client opened a stream: it is not ended as unused, and gives way only as one in use.
    void streams_opened(std::uint64_t id);
    // Its streams are all closed: it is idle from `now`.
    void streams_closed(std::uint64_t id, Clock::time_point now);
    // A stream with an accepted token opened on it: it is a workstation's from now on; or the
    // last such token is no longer accepted: it is a stranger's again.
    void carries_token(std::uint64_t id, bool carries);
    // Counts it out (a connection not counted, or already out, is ignored).
    void leave(std::uint64_t id);
    // Counts out and answers the connections whose handshake, or whose time unused, is over;
    // those whose youth is over are a stranger's from now on.
    std::vector<std::uint64_t> expired(Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

    // What the strangers of `address` hold here: its connections that never carried a token and
    // did not come from a standing address, young ones and half-done handshakes among them. A
    // workstation's signing in there weighs nothing from its first call with its token on, or
    // from its token read ahead of a stream waiting its turn, whatever becomes of the token. It
    // is the address's own: what a neighbour holds weighs nothing on another address of its /64.
    int strangers_weight(const std::string& address) const;
    // The same for a whole network (SocketAddress::network_key), its addresses together.
    int network_strangers_weight(const std::string& network) const;
    // `changed` is told of each address whose strangers' weight changed.
    void on_strangers_weight(std::function<void(const std::string& address)> changed) {
        strangers_weight_changed_ = std::move(changed);
    }

  private:
    // A connection that has been used and is idle again is Idle, no longer Unused.
    enum class Stage { Handshake, Unused, InUse, Idle };
    // Connections that never carried an accepted token, workstations', and those too young to
    // have carried one.
    enum Kind : std::size_t { kStranger = 0, kWorkstation = 1, kYoung = 2 };
    struct Entry {
        Holder holder;
        Stage stage = Stage::Handshake;
        Kind kind = kStranger;
        // It carried an accepted token once (read ahead or on a stream of its).
        bool carried = false;
        Clock::time_point accepted;
        // Idle: its last stream's close.
        Clock::time_point idle_since;
        // Unused: when its handshake ended, in the order of all handshakes' ends.
        std::uint64_t ready = 0;
        // In its handshake: its client's hello was seen not whole, and not answered since.
        bool hello_not_whole = false;
    };
    struct Deadline {
        std::uint64_t id;
        Clock::time_point at;
    };
    // What each network, and each address of a network, holds of one kind.
    using Shares = app::FairShare<std::string>;

    // How readily a connection in `stage` gives way, 0 first.
    static int rank(Stage stage);
    // How readily `entry` gives way at `now`: as its stage says, but a connection past its
    // handshake that has not called yet within its first moments (Times::young) goes last.
    int rank_at(const Entry& entry, Clock::time_point now) const;
    static std::array<std::string, 2> path_of(const Holder& holder);
    // What an address weighs among strangers' settled connections: all it holds that is not a
    // workstation's, once it holds a settled one; nothing before.
    int weight_of(std::span<const std::string> address) const;
    void count(const Entry& entry, bool in);
    // Whether a newcomer displaces `a` before `b`.
    bool displaced_before(const Entry& a, const Entry& b, Clock::time_point now) const;
    // The connection of `kind` a newcomer from `newcomer` past `bound` takes the place of; none
    // when only workstations' connections in use are left to give way.
    std::optional<std::uint64_t> giving_way(Kind kind, Bound bound, const Holder& newcomer,
                                            Clock::time_point now) const;
    // The connection of `kind` at `address` that goes first; one in use only when `in_use` (and
    // never a workstation's).
    std::optional<std::uint64_t> first_of(const std::string& address, Kind kind, bool in_use,
                                          Clock::time_point now) const;
    bool still(std::uint64_t id, Stage stage) const;
    // Whether a newcomer from `holder` finds a young place in its network: a free one, or one
    // its network's address holding the most young connections gives up.
    bool young_place(const Holder& holder, Clock::time_point now);
    // Moves connection `entry` to `kind`.
    void become(Entry& entry, Kind kind);
    // A stranger's connection at `address` gave way at `now`; those older than kGaveWayMemory are
    // forgotten.
    void gave_way(const std::string& address, Clock::time_point now);
    void forget_gave_way(Clock::time_point now);
    // How many of `address`'s connections gave way within kGaveWayMemory.
    int gave_way_lately(const std::string& address) const;

    ConnectionLimits limits_;
    Times times_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_address_;
    std::array<Shares, 3> shares_{Shares(2), Shares(2), Shares(2)};
    // Each address by weight_of(), and each client by the sum of its addresses'.
    Shares settled_{2};
    // In order of acceptance; those that left or moved on are dropped when they come first.
    std::deque<Deadline> handshakes_;
    std::deque<Deadline> unused_;
    std::deque<Deadline> young_;
    // Young handshakes answered, by when their client must have gone on.
    std::deque<Deadline> answered_;
    std::uint64_t handshakes_ended_ = 0;
    // strangers_weight() of each address holding any.
    std::unordered_map<std::string, int> strangers_held_;
    std::unordered_map<std::string, int> network_strangers_held_;
    std::function<void(const std::string&)> strangers_weight_changed_;
    // Each stranger's connection that gave way, in order, and how many each address has there.
    static constexpr auto kGaveWayMemory = std::chrono::seconds(10);
    struct GaveWay {
        std::string address;
        Clock::time_point at;
    };
    std::deque<GaveWay> gave_way_;
    std::unordered_map<std::string, int> gave_way_at_;
};

}  // namespace velmarin::server

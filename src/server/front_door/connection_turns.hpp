#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/sync/fair_share.hpp"
#include "app/sync/gave_way.hpp"
#include "app/sync/turn_order.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// New connections that came faster than their address's and network's rates of new connections
// (FloodedClients): accepted, and waiting for their turn before the gate works on them at all (no
// TLS, no transport, nothing but their descriptor). A client past its rate is not refused at accept
// while others take the openings: the openings go by turns (app::TurnOrder), the /64 let in least
// lately first, within it the address let in least lately, and within an address the connection
// waiting longest. So 2,000 fresh addresses of a few /64s keep a workstation of another /64 behind
// one connection of each of those /64s at most, not behind all of theirs. A newcomer whose address
// holds nothing, waiting or past the line, brings its /64 to wait as a newcomer however lately it
// was let in, once what the /64's last turn let in holds nothing past the line either: as a
// sparse flow goes before busy ones, a practice's /64 whose workstations sign in from new
// addresses now and then is not a round of busy /64s behind for having been let in a moment ago,
// nor for a neighbour of its /64 waiting there too. A /64 taking a fresh address for each
// connection gains nothing by it: its last turn's connection still holds its place past the line.
//
// What waits is bounded. Past an address's bound, that address's own: its youngest, and only
// once for each turn the address was given (one at first); a newcomer past that itself. Either is
// kept out of the line, open and unanswered, for a while (`kept`), then asks for its place again,
// until it has waited as long as a connection waits: a client whose connections are closed as
// soon as they come reopens them as fast as the gate can close them, and its pace, not the
// gate's, should bound that; and the youngest may be a workstation's connection that came a moment
// before a stranger's reconnect, which nothing before a token tells apart, and it is let in later
// rather than lost. A connection let in keeps its place at its address while the address's
// strangers still hold it past the line (its handshake), and the turn-away comes back with that
// place: a client that reconnects once its connection has ended finds the place that connection
// held, so what comes to a full address is a connection that came between its turns or one reopened
// as soon as it was closed. A connection waiting there, once another came after it, is let in
// within the address's bound of its turns however fast the others reopen. Past the bound of all, by
// the heaviest-gives-way rule (app::FairShare): the /64 holding the most, within it the address
// holding the most. An address waiting is weighed with what it holds besides (what its
// strangers hold past the line, half-done handshakes among them), and its /64 with it: a /64 whose
// hellos fill the listener gives way here before a newcomer's that holds one connection waiting.
// An address the full line turned a connection of away weighs one more for 10 s, by the rule of
// app::GaveWay: when many /64s each hold one place, their connections reopened as fast as they
// are closed take each other's places, not that of a newcomer that came between two of them (the
// one that came most lately gave way among those holding as many, and a sign-in from a new /64
// lost its place at once); a retry turned away again meanwhile does not renew it, so a client
// retrying at a steady pace is not kept out for good.
// What an address holds besides is its own, never its /64 neighbours': a neighbour holding
// connections past the line does not make a new address of its /64 the one to give way. A
// newcomer from a /64 holding nothing here always gets a place, however much its /64 holds
// besides, and so does one from an address holding nothing here. A connection closed here that
// the gate has spoken HTTP/2 to (a plain one) is told why with a GOAWAY. Within the address that
// gives way, connections whose first request showed them to be strangers go before those that
// have not sent theirs yet; then, past the bound of all, the oldest, so a flood's connections
// reopened as fast as they are closed do not push out a workstation's one that has just
// connected, and past the address's bound the youngest (above).
class ConnectionTurns {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Connections waiting from one address: a flood that reopens what is closed gets no
        // more room by opening faster.
        int per_address = 8;
        // All of them, at most (the gate takes at most an eighth of its connections' bound).
        int in_all = 256;
        // How long a connection waits at most; a gRPC client's own connect gives up after 20 s.
        std::chrono::milliseconds longest{10'000};
        // /64s and addresses whose last turn is remembered at most.
        std::size_t most_turns = 4096;
        // How long a connection turned out of the line for its address's turns (its youngest, or
        // a newcomer past its turn-away) is kept unanswered before it asks for its place again:
        // a gRPC client waits a second before it connects again anyway. As many of an address's
        // are kept as it has places, and those kept count with the line's bound of all, the first
        // to go there. None: closed at once.
        std::chrono::milliseconds kept{1'000};
    };

    struct Waiting {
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
        // it came): closed here, it is told why with a GOAWAY first. Over TLS nothing can be said
        // before the handshake the connection waits for.
        bool spoke = false;
    };

    // What an address holds besides its connections waiting; nothing, when not given.
    using HeldElsewhere = std::function<int(const std::string& address)>;
    // Takes a connection closed here for `why`, its descriptor with it: told why with a GOAWAY
    // and its write side shut where it could be told (`spoke`), so that it lingers until its
    // client has read it. When not given, what its client sent is dropped and it is closed.
    using Closes = std::function<void(Waiting closed, std::string_view why)>;

    // Told as a connection the caller watched while it waited is kept out of the line (false),
    // and as one kept comes to wait in it again (true): a connection kept is not watched, so
    // that its client's going or bytes wake nobody until it waits again.
    using Watches = std::function<void(const Waiting& waiting, bool watched)>;

    explicit ConnectionTurns(Limits limits, HeldElsewhere held_elsewhere = {}, Closes closes = {},
                             Watches watches = {});
    ~ConnectionTurns();
    ConnectionTurns(const ConnectionTurns&) = delete;
    ConnectionTurns& operator=(const ConnectionTurns&) = delete;

    // `waiting` waits from now, its descriptor held here; how many gave way for it (closed or
    // kept).
    // Its client and address are filled in here. Connections come with growing ids.
    int wait(Waiting waiting);
    Waiting* find(std::uint64_t id);
    // Takes `id` out; its descriptor is the caller's from now.
    std::optional<Waiting> take(std::uint64_t id);
    // Closes `id`, whose client has gone.
    void drop(std::uint64_t id);
    // Takes out those whose turn comes now, by the turns above, each let in when `opens` says its
    // rates allow it (and took the opening); an address refused an opening waits for the next
    // call. Their descriptors are the caller's from now.
    std::vector<Waiting> turns(Clock::time_point now,
                               const std::function<bool(const SocketAddress&)>& opens);
    // Closes those that waited too long; how many. Those kept whose time is up ask for their
    // places again, or are closed once they have waited too long.
    int expired(Clock::time_point now);

    // The connections of `address` that wait with their first request not read yet, when the
    // address holds as many as it may: what they sent since is worth reading before one gives way.
    std::vector<std::uint64_t> undecided_at_bound(const std::string& address) const;

    // What `address` holds besides changed.
    void reweigh(const std::string& address);

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }
    // Connections turned out of the line for their address's turns, kept unanswered.
    std::size_t kept() const { return kept_.size(); }

  private:
    enum class Age { Oldest, Youngest };
    // The connection of `address` that gives way first: a stranger, else any; of them the `age`.
    std::uint64_t first_to_go(const std::string& address, Age age) const;
    // Closes `id`, telling its client `why` where it can be told.
    void close_one(std::uint64_t id, std::string_view why);
    void close_waiting(Waiting waiting, std::string_view why);
    // Closes `id` for the line's bound, its address remembered as turned away at `now`.
    void turn_away(std::uint64_t id, Clock::time_point now);
    // Takes `id` out of the line for its address's newcomer and keeps it (closes it when none
    // are kept), its address remembered as turned away at `now`.
    void put_back(std::uint64_t id, Clock::time_point now);
    // `waiting` asks for its place at `now`: when it came, or once its time kept is up.
    int place(Waiting waiting, Clock::time_point now);
    void remember_turned_away(const std::string& address, Clock::time_point now);
    // What `address` is weighed with besides its connections waiting.
    int weight_besides(const std::string& address, Clock::time_point now);
    // Takes `id` out of the line and the counts.
    Waiting remove(std::uint64_t id);
    // Keeps `waiting`, turned out of the line, until `now` + limits_.kept, when it asks for its
    // place again; the address's kept longest is closed now past its places.
    void keep(Waiting waiting, Clock::time_point now);
    // Those kept until `now` or before ask for their places again, or are closed once they have
    // waited too long.
    void end_keeping(Clock::time_point now);
    // Takes the kept one at `at` out of those kept.
    Waiting unkeep(std::deque<std::pair<Clock::time_point, Waiting>>::iterator at);
    // Closes the kept one at `at`.
    void close_kept_at(std::deque<std::pair<Clock::time_point, Waiting>>::iterator at,
                       std::string_view why);

    Limits limits_;
    // By id, so in the order they came; with those kept, never more than `in_all`.
    std::map<std::uint64_t, Waiting> waiting_;
    // Those turned out of the line, in the order kept, each with the end of its keeping; how
    // many of each address's.
    std::deque<std::pair<Clock::time_point, Waiting>> kept_;
    std::unordered_map<std::string, int> kept_at_;
    // The ids waiting from each address, in the order they came.
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_address_;
    // The addresses whose newcomer turned one of theirs away since the place of their last turn
    // came free.
    std::unordered_set<std::string> spent_turn_away_;
    // When each connection let in from each address, still held past the line (a stranger's
    // handshake), was let in: it keeps its place at its address until it ends, so that its
    // client's reconnect finds that place and another newcomer does not. At most `per_address`
    // each, for most_turns addresses at most.
    std::unordered_map<std::string, std::deque<Clock::time_point>> let_in_held_;
    // How many of `address`'s connections let in still hold their places, as of `now`; those
    // ended free theirs, and the turn-away with them.
    int still_held(const std::string& address, Clock::time_point now);
    void hold_place_of(const std::string& address, Clock::time_point now);
    // How many wait from each /64, address and connection, each address (and its /64 with it)
    // weighed with what it holds besides.
    app::FairShare<std::string> held_;
    HeldElsewhere held_elsewhere_;
    Closes closes_;
    Watches watches_;
    // What each address with connections waiting is weighed with besides them.
    struct Besides {
        std::string network;
        int weight = 0;
    };
    std::unordered_map<std::string, Besides> elsewhere_;
    app::TurnOrder turns_;
    // When the memory of each address the line turned a connection of away began
    // (app::GaveWay), for most_turns at most.
    std::unordered_map<std::string, std::optional<Clock::time_point>> turned_away_;
    // The address each /64's last turn let in, for most_turns /64s at most.
    std::unordered_map<std::string, std::string> last_let_in_;
    // Whether what `network`'s last turn let in holds nothing past the line now.
    bool last_turn_gone(const std::string& network) const;
    void let_in_by_turn(const std::string& network, const std::string& address);
};

}  // namespace velmarin::server

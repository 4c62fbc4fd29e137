#pragma once

// The words of the front door, each with one meaning here and in the gate's parts:
// - client: the program at the other end of a connection (a workstation's gRPC client, a sidecar
//   owner's, anybody's). A connection's end towards it is its ClientEnd.
// - address: a client's IP address alone (SocketAddress::address_key).
// - network: an IPv6 /64, which one host may hold whole, or an IPv4 address alone
//   (SocketAddress::network_key); net64 is the /64 alone, none for IPv4.
// - party: a workstation or a paired peer, by the subject of the accepted token its connections
//   carry. Its token stands on a connection from the call that carried it until the token ends
//   or the party no longer holds its credential.
// - stranger: a connection, or a stream, on which no party's token stands; it counts against its
//   address, its network and the listener.
// - holder: what connections or streams are counted against at one level of a nested tally
//   (the listener, a network, an address, a connection; a workstation for the streams with its
//   token). Past a bound the holder with the most gives way, at the level where it and the
//   newcomer's holder differ.
// - payer: the holder a connection's header bytes and frames that open nothing are charged to:
//   the workstation whose token stands on it, else its address.
// - in standing: a party none of whose connections was closed for a fault lately
//   (PartyStanding::stands). A party stands at an address (a standing address) while its token
//   stands on a connection from there that runs calls, and a while after; at its few latest
//   addresses only (PartyStanding::stands_at). A standing address goes before strangers' at the
//   door and in the handshakes, and past the strangers' rates of new connections.
// - cached: a token whose checked answer the TokenCache still keeps (TokenCache::cached); the
//   party an accepted token belongs to is its bearer (TokenCache::Bearer).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/sync/party_time.hpp"
#include "server/front_door/arrivals.hpp"
#include "server/front_door/connection_roster.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server/front_door/connection_turns.hpp"
#include "server/front_door/due_connections.hpp"
#include "server/front_door/flooded_clients.hpp"
#include "server/front_door/frame_check.hpp"
#include "server/front_door/handshakes.hpp"
#include "server/front_door/lingering_closes.hpp"
#include "server/front_door/party_standing.hpp"
#include "server/front_door/socket_address.hpp"
#include "server/front_door/transport_leftovers.hpp"

struct ssl_ctx_st;

namespace velmarin::server {

// What the gate hands each connection it lets through: the transport's end of a socket pair,
// which the transport owns from then on. gRPC's server takes it with AddInsecureChannelFromFd.
using Transport = std::function<void(int fd)>;

// How long the stages of a connection may last.
struct GateTimes {
    // A client that has not finished its TLS handshake by then is dropped, so half-open
    // connections cannot pile up; a client on the practice's network finishes in milliseconds.
    std::chrono::milliseconds handshake{10'000};
    // A connection whose client opens no stream by then (counted from its acceptance) is closed:
    // a workstation calls at once on the connection it makes, and one that has called and gone
    // quiet is ended by the transport's own idle limit.
    std::chrono::milliseconds unused{30'000};
    // A connection let in is never displaced for a newcomer within this: time for a
    // workstation's new channel to finish its handshake and make its first call.
    std::chrono::milliseconds progress{kTimeToProgress};
    // Once the gate has sent a connection's last bytes, its close_notify and its end: how long
    // the client has to close its own end before the socket is closed anyway, what it still
    // sends dropped meanwhile, so that a client busy writing reads its GOAWAY rather than a reset.
    std::chrono::milliseconds ending{2'000};
    // Connections ending so at once, at most, and as many again once their end has gone out,
    // however they were closed (for a reason, displaced, turned away in the line): each holds a
    // descriptor and costs the gate a call or two whenever its client sends; an eighth of the
    // listener's connections at most, as for those waiting their turn. Past them the one ending
    // longest is closed at once, and of those whose end has gone out the address holding the
    // most closes its oldest, what their clients sent until then dropped.
    std::size_t endings_at_once = 256;
};

struct GateSettings {
    FrameLimits frames;
    // Whose token a call carries; none: every call counts as one without a token. And whether a
    // token could be accepted at all, judged at next to no cost.
    TokenCheck tokens;
    TokenForm token_form;
    // Whether a party whose token has no end still holds it, asked each second while a
    // connection carries it; none: every one does.
    PartyCheck parties;
    ConnectionLimits connections;
    GateTimes times;
    // The rates of new connections, and the turns of those that came past them.
    FloodedClients::Limits rates;
    ConnectionTurns::Limits turns;
    // Where parties stand, and how long their faults are remembered.
    PartyStanding::Limits standing;
};

// Stands between a listener's clients and the gRPC transport. It takes each accepted connection,
// ends its TLS when the listener has TLS (HTTP/2 by ALPN, or nothing), reads the frames of both
// sides through a FrameCheck, and passes them on both ways over a socket pair whose other end the
// transport serves. A connection that breaks the limits is closed, so floods of streams, of resets
// or of CONTINUATION frames, and answers a client never takes, never hold the transport beyond
// them. Connections are counted in as they
// are accepted, before any TLS work, under the bounds of a ConnectionRoster.
//
// One thread serves every connection of the listener. Each connection gets a bounded turn when its
// sockets are ready (or when its TLS layer still holds bytes), so a client that sends without
// pause cannot keep the thread from the others; and a payer's connections share one turn's worth
// of their clients' bytes a round, so a party sending large messages on several connections at
// once is read no faster than on one, and another party's small call is read in the same round.
// The deadlines of its stages are kept in the order they were made and looked at once a second.
// Over TLS, the handshakes are done on a thread of their own (Handshakes), which owns a
// connection's socket while its handshake lasts.
class Http2Gate {
  public:
    // `tls`: the listener's TLS context, or null for plain HTTP/2. `transport` is called on the
    // gate's thread and must stay callable while the gate lives.
    Http2Gate(Transport transport, std::shared_ptr<ssl_ctx_st> tls, GateSettings settings);
    ~Http2Gate();
    Http2Gate(const Http2Gate&) = delete;
    Http2Gate& operator=(const Http2Gate&) = delete;

    // Takes a connection just accepted from `peer`; any thread. Answers whether it takes more at
    // once: a burst of connections waits in the system's queue rather than in the gate's, where
    // each would hold a descriptor before it is counted.
    bool take(int fd, const SocketAddress& peer);
    // From now on no connection is handed to the transport; those it serves go on.
    void refuse_new();
    // Once the transport has closed its connections: waits, two seconds at most, until every
    // connection has passed on to its client what the transport wrote before it closed. The end
    // of a call's answer may still be in the gate when the transport is done, and a stop must
    // not drop it; a client that reads nothing cannot hold the stop longer.
    void wait_flushed() const;

  private:
    using Clock = std::chrono::steady_clock;
    // A connection's TLS handshake (with the handshake worker), its wait for descriptors for the
    // socket pair, its bytes passed both ways, and its end once the transport has closed and
    // everything has gone to the client.
    enum class Stage { Handshake, Awaiting, Passing, Ending };
    struct Connection;
    // A connection's deadline, in a queue of deadlines made in order.
    struct Deadline {
        std::uint64_t id;
        Clock::time_point at;
    };

    void run();
    // Looks at this round's share of the connections accepted since.
    void take_waiting();
    // One bounded turn of the connection's work, at most one a round.
    void serve(Connection& connection);
    // The connections whose payer's share of the last round was spent before their turn: each
    // goes first in this one, in the order they were put off.
    void serve_deferred();
    // The handshakes the worker ended since; those done go on as handshake_done() says.
    void take_handshakes();
    // Once its TLS handshake is done (at once over plain HTTP/2): checked for HTTP/2, counted as
    // such, and handed over.
    void handshake_done(Connection& connection);
    void wake();
    void passing_turn(Connection& connection);
    // Writes to the client what its socket takes now; false when the client's end has failed.
    bool write_to_client(Connection& connection);
    // Checks the client's bytes and keeps them for the transport, up to a stream that waits for
    // its client's token; false when the connection was closed for them.
    bool take_from_client(Connection& connection, std::string_view bytes);
    // After a wait ended or a limit of time was looked at: closes the connection for `fault`, or
    // reads on and sends what the check has for either side; whether it still stands.
    bool go_on(Connection& connection, std::optional<std::string_view> fault);
    // What the check has for the client goes out after the transport's frames; a refusal is
    // noted.
    void after_check(Connection& connection);
    // The connections whose waiting stream the ledger now lets through go on.
    void let_through(Clock::time_point now);
    // Tells the roster whether the connection has streams open, from what the frame check saw.
    void note_streams(Connection& connection);
    void ending_turn(Connection& connection);
    // False when it must wait for free descriptors; closed when it can never be handed over.
    bool hand_over(Connection& connection);
    void retry_awaiting();
    // The connection waits to be handed over: for free descriptors, or for the transport to let
    // go of what closed connections left there.
    void await(Connection& connection);
    // Closes the gate's end of the connection's socket pair; what the transport still holds of
    // it counts in `leftovers_` until it lets go.
    void release_transport(Connection& connection);
    // Serves again the connections whose TLS layer holds bytes their sockets no longer tell of.
    void serve_ready();
    void queue(Connection& connection);
    // Sends the client its end: TLS close_notify, then the socket's FIN; closes once the client
    // has closed its end, or at the ending deadline.
    void begin_ending(Connection& connection);
    void watch(Connection& connection);
    // Closes at once, without a word to the client.
    void close(Connection& connection);
    // Closes a connection whose last bytes and end have all gone out: its client end lingers
    // until its client closes its own, what it sends dropped (LingeringCloses).
    void linger(Connection& connection);
    // The same for a connection closed in the line of those waiting their turn, its last bytes
    // sent; `why` is noted.
    void linger_waiting(int fd, const SocketAddress& peer, bool spoke, std::string_view why);
    // Watches a connection waiting in the line: its client's going; plain, its first request.
    void watch_waiting(std::uint64_t id, int fd);
    // Ends a connection for `reason` (none: the server no longer wants it): its client is told why
    // with a GOAWAY after what the transport sent whole, so that it opens a new connection for its
    // next call; the rest goes as begin_ending() does. A client ended for a reason opens new
    // connections at a bounded rate for a while.
    void end_for(Connection& connection, std::optional<std::string_view> reason);
    // Notes when `connection` has something due: reading again once its payer has paid back its
    // header bytes, or answers held for the end of a back-off.
    void note_due(const Connection& connection);
    // The connections whose time has come: those whose reading paused go on once their payer
    // has paid them back, and answers held for the end of a back-off go out at that end, not at
    // the next tick.
    void serve_due(Clock::time_point now);
    // How long the loop may wait before the next connection is due.
    std::optional<int> due_timeout(Clock::time_point now) const;
    // Once a second: the deadlines that have passed, and what else is looked at now and then.
    void tick(Clock::time_point now);
    void expire(std::deque<Deadline>& deadlines, Clock::time_point now, Stage stage);
    // Closes the connections whose client's socket has taken none of what waits for it for the
    // stall limit: a client that grants its windows but never reads would otherwise hold its
    // calls' threads for as long as it likes, as one that grants no window may not.
    void end_unread(Clock::time_point now);
    // Takes on a connection just accepted, or let in at its turn: counted in, its TLS begun.
    // `said_settings`: the gate sent it SETTINGS of its own while it waited.
    void take_on(std::uint64_t id, int fd, const SocketAddress& peer, Clock::time_point now,
                 bool said_settings = false);
    // How many connections may be let in now: places the roster can give, while the handshake
    // thread keeps up.
    std::size_t places(Clock::time_point now);
    // Counts in a connection; the bound it was refused at, none when it was counted in.
    std::optional<std::string_view> admit(std::uint64_t id, const SocketAddress& peer,
                                          Clock::time_point now);
    // Whether `peer` may open a new connection now, taking the opening when it may.
    bool opens(const SocketAddress& peer, Clock::time_point now) {
        return opening(peer, now) == FloodedClients::Spent::None;
    }
    // The same, or which of its rates is spent.
    FloodedClients::Spent opening(const SocketAddress& peer, Clock::time_point now);
    // A connection past its client's rate waits for its turn. Plain, it is sent empty SETTINGS
    // at once: a gRPC client sends its first request, and with it its token, only once the
    // server has spoken.
    void hold(std::uint64_t id, int fd, const SocketAddress& peer, Clock::time_point now);
    // What a waiting connection's client sent: a first request with the accepted token of a
    // party in standing lets it in at once; anything else makes it a stranger's, which waits.
    void read_waiting(std::uint64_t id, std::uint32_t events, Clock::time_point now);
    // Whether `token`, as a waiting connection carries it, is the accepted token of a party in
    // standing.
    bool lets_in(const std::string& token, Clock::time_point now);
    void let_waiting_in(Clock::time_point now);
    // A connection waiting its turn was closed for `why`.
    void note_waiting_closed(std::string_view why);
    // Closes a connection a newcomer takes the place of, with a GOAWAY to its client.
    void displace(Connection& connection);
    Connection* find(std::uint64_t id);
    // The streams' limits of time and the connections the ledger cut off: of every connection in
    // each tick, and of one the ledger cut off or made give way at once.
    void look_at_streams(Clock::time_point now);
    void look_at(Connection& c, Clock::time_point now);
    void note_cut_off(std::string_view reason);
    void note_refused(std::string_view reason);

    Transport transport_;
    std::shared_ptr<ssl_ctx_st> tls_;
    GateSettings settings_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    Arrivals arrivals_;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> stopping_{false};
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 1;
    // Rounds of the loop: a connection gets at most one turn in each.
    std::uint64_t round_ = 0;
    std::vector<std::uint64_t> ready_;
    // The client bytes read in this round from each payer's connections (Seat::header_payer),
    // and the connections put off to the next round once their payer's were spent.
    std::unordered_map<const Allowance*, std::size_t> read_in_round_;
    std::vector<std::uint64_t> deferred_;
    // The time of the passing turns by payer, when a benchmark asks for it; logged as the gate
    // stops.
    std::unique_ptr<app::PartyTime> party_time_;
    std::vector<std::uint64_t> closed_;
    std::deque<std::uint64_t> awaiting_;
    ConnectionRoster roster_;
    TransportLeftovers leftovers_;
    Clock::time_point next_leftovers_look_{};
    FloodedClients flooded_;
    ConnectionTurns turns_;
    Clock::time_point next_turns_{};
    PartyStanding standing_;
    // Tokens not cached yet that waiting connections carry, checked at once and each second more:
    // a workstation's token is cached from its calls, and made-up ones cost no more than these.
    TokenBucket door_checks_;
    // Notes the calls a connection runs, and finished, with its party's token.
    void note_finished(Connection& connection, Clock::time_point now);
    // Asks again whether the parties whose tokens have no end still hold them: the connections
    // of one that does not are strangers' from now on, and it stands nowhere.
    void reread_parties(Clock::time_point now);
    // Connections whose reading paused for their header bytes, or holding answers for the end of
    // a back-off, by when the first of either is due.
    DueConnections due_;
    // The most connections held since the memory was last said to be worth giving back.
    std::size_t peak_ = 0;
    std::deque<Deadline> endings_;
    // Connections ending now (Stage::Ending).
    std::size_t ending_ = 0;
    // Connections whose end has gone out, until their clients close theirs.
    LingeringCloses lingering_;
    Clock::time_point next_tick_{};
    // Connections handed to the transport that have not yet passed on all it sent; its copy
    // for other threads.
    std::size_t unflushed_ = 0;
    std::atomic<std::size_t> unflushed_seen_{0};
    std::shared_ptr<StreamLedger> streams_;
    // Cut-offs since the last warning, which comes at most once a minute.
    int cut_off_ = 0;
    Clock::time_point last_warning_{};
    // Connections closed in the line since the last warning of them, likewise.
    int waiting_closed_ = 0;
    Clock::time_point last_waiting_warning_{};
    // Streams refused since the last warning of them, likewise.
    int refused_ = 0;
    Clock::time_point last_refusal_warning_{};
    // Over TLS: the handshakes, on a thread of their own.
    std::unique_ptr<Handshakes> handshakes_;
    std::thread thread_;
};

}  // namespace velmarin::server

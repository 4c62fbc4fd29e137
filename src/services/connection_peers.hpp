#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::services {

// Where the connections come from that the server's own front end hands to the gRPC transport
// over a socket pair: the transport knows such a connection only as "fd:<n>", its end of the
// pair, so the front end notes the client's address under that descriptor while it relays. It
// notes too whose accepted tokens each connection carries, as it learns of them, so that the
// services weigh a call as the front end weighs its stream: its workstation's only while a token
// of the workstation stands on its connection, asked again for as long as the call runs.
class ConnectionPeers {
  public:
    using Clock = std::chrono::steady_clock;

    // One connection the front end handed over: its descriptor and the ticket of its note, so a
    // later connection on the same descriptor is not taken for it.
    struct Connection {
        int fd = -1;
        std::uint64_t ticket = 0;

        friend bool operator==(const Connection&, const Connection&) = default;
    };
    // What the transport's peer text of a call names.
    struct Resolved {
        // The peer text, with "fd:<n>" replaced by the address noted for it.
        std::string peer;
        // The front end's connection; none when the call did not come through it.
        std::optional<Connection> connection;
    };
    // A workstation (the subject text of its token, "device:<id>") whose token stands on a
    // connection, and until when.
    struct Carried {
        std::string subject;
        Clock::time_point until;
    };
    // Workstations remembered per connection: a practice's connection carries one workstation's
    // tokens; beyond these the one carried least lately goes.
    static constexpr std::size_t kCarriedPerConnection = 8;

    // Notes `address` ("ipv4:10.0.0.5:51234", as the transport writes a peer) for descriptor `fd`;
    // answers the ticket that forgets it.
    static std::uint64_t note(int fd, std::string address);
    // When `connection` was noted; none once it is gone.
    static std::optional<Clock::time_point> since(const Connection& connection);
    // Forgets what `ticket` noted, unless a later connection has taken the descriptor since.
    static void forget(int fd, std::uint64_t ticket);
    // The transport's peer text, with "fd:<n>" replaced by the address noted for it.
    static std::string resolve(std::string_view peer);
    static Resolved resolve_connection(std::string_view peer);

    // The connection noted under `ticket` carried a token of `subject` accepted until `until`:
    // its calls with that subject's tokens are the subject's until the latest of them ends.
    static void carry(int fd, std::uint64_t ticket, const std::string& subject,
                      Clock::time_point until);
    // Until when the latest token of `subject` carried on `connection` is accepted; none when it
    // carried none, or the connection is gone.
    static std::optional<Clock::time_point> standing(const Connection& connection,
                                                     std::string_view subject);
    // Until when the newest token of `subject` carried on any connection is accepted: the token
    // whose connection is the owner's (a thief cannot renew); none when no connection carries one.
    static std::optional<Clock::time_point> newest(std::string_view subject);
    // The workstation whose token `connection` carried last, while that token stands at `now`.
    static std::optional<Carried> carrying(const Connection& connection, Clock::time_point now);
    // Grows with every change carry() makes, so a reader knows when to look again.
    static std::uint64_t carried_changes();
};

// The IP address of a gRPC peer text ("ipv4:1.2.3.4:5", "ipv6:[::1]:5"), without port or
// brackets; empty when it names no IP address.
std::string remote_address(std::string_view peer);

}  // namespace velmarin::services

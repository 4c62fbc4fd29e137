#include "server/front_door/connection_turns.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "server/front_door/lingering_closes.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kLineFull = "more connections waiting their turn than the server holds";
constexpr std::string_view kWaitedTooLong =
    "a connection waited for its turn longer than the server holds one";
// What is read and dropped of a closed connection's client at most, so that the close resets
// nothing: a gRPC client's first request is a few hundred bytes.
constexpr std::size_t kDrainedAtMost = 64 * 1024;

// What the client sent is read and dropped before the close, as a close with bytes unread resets
// the connection, GOAWAY and all.
void drain_and_close(int fd) {
    char dropped[16 * 1024];
    for (std::size_t read = 0; read < kDrainedAtMost;) {
        const auto got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        read += std::size_t(got);
    }
    ::close(fd);
}

}  // namespace

ConnectionTurns::ConnectionTurns(Limits limits, HeldElsewhere held_elsewhere, Closes closes,
                                 HeldElsewhere network_held)
    : limits_(limits),
      held_elsewhere_(std::move(held_elsewhere)),
      closes_(std::move(closes)),
      network_held_(std::move(network_held)),
      tally_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
             std::max(1, limits_.per_second)) {}

ConnectionTurns::~ConnectionTurns() {
    for (const int fd : tally_.descriptors()) {
        ::close(fd);
    }
}

void ConnectionTurns::close_waiting(Waiting waiting, std::string_view why) {
    if (waiting.spoke) {
        say_why_closed(waiting.fd, /*said_settings=*/true, why);
    }
    if (closes_) {
        closes_(std::move(waiting), why);
    } else if (waiting.spoke) {
        drain_and_close(waiting.fd);
    } else {
        ::close(waiting.fd);
    }
}

void ConnectionTurns::wait(Waiting waiting) {
    waiting.network = waiting.peer.network_key();
    waiting.address = waiting.peer.address_key();
    if (int(tally_.size()) >= limits_.in_all) {
        const auto gives_way = tally_.giving_way(waiting);
        if (gives_way == waiting.id) {
            close_waiting(std::move(waiting), kLineFull);
            return;
        }
        close_waiting(*tally_.take(gives_way), kLineFull);
    }
    // Weighed with what it holds besides as its first connection waits. Nothing of it waited: a
    // newcomer, unless what its last turns let in is still held past the line, as a /64 taking a
    // fresh address for each connection, or a flood's /64 whose connections all wait for their
    // handshakes, would otherwise always be.
    const bool network_comes = !tally_.holds_network(waiting.network);
    const bool address_comes = !tally_.holds_address(waiting.address);
    const int besides = address_comes && held_elsewhere_ ? held_elsewhere_(waiting.address) : 0;
    const bool network_behind =
        network_comes && network_held_ && network_held_(waiting.network) > 0;
    tally_.add(std::move(waiting), besides, network_behind, address_comes && besides > 0);
}

void ConnectionTurns::reweigh(const std::string& address) {
    if (held_elsewhere_ && tally_.holds_address(address)) {
        tally_.reweigh(address, held_elsewhere_(address));
    }
}

ConnectionTurns::Waiting* ConnectionTurns::find(std::uint64_t id) {
    return tally_.find(id);
}

std::optional<ConnectionTurns::Waiting> ConnectionTurns::take(std::uint64_t id) {
    return tally_.take(id);
}

void ConnectionTurns::drop(std::uint64_t id) {
    if (auto gone = tally_.take(id)) {
        // Its client has gone: nobody to tell.
        ::close(gone->fd);
    }
}

ConnectionTurns::Opening ConnectionTurns::open_by(FloodedClients& rates, const Waiting& waiting,
                                                  Share share, bool standing,
                                                  Clock::time_point now) {
    switch (rates.open_waiting(waiting.peer, standing, share == Share::Line, now)) {
        case FloodedClients::Spent::None:
            return Opening::Open;
        case FloodedClients::Spent::Address:
            return Opening::AddressSpent;
        case FloodedClients::Spent::Net64:
            return Opening::NetworkSpent;
        case FloodedClients::Spent::Listener:
            break;
    }
    return Opening::LineSpent;
}

ConnectionTurns::Clock::duration ConnectionTurns::time_to_spare(Clock::time_point now) const {
    // Let in oldest first from now, the k-th waiting goes in k turns of the line's rate: the one
    // that would come closest to the longest wait says what time the line has to spare.
    return tally_.empty() ? Clock::duration(limits_.within) : limits_.within - tally_.latest(now);
}

std::vector<ConnectionTurns::Waiting> ConnectionTurns::turns(Clock::time_point now,
                                                             std::size_t places,
                                                             const Opens& opens) {
    using Level = LineTally::Level;
    std::vector<Waiting> let_in;
    const auto most = std::min(limits_.per_round, places);
    let_in.reserve(std::min(most, tally_.size()));
    // Each turn not given oldest first holds everyone behind it back a turn of the line's rate:
    // there are as many as the time to spare holds.
    const auto spare = time_to_spare(now);
    const std::chrono::duration<double> turn(1.0 / double(std::max(1, limits_.per_second)));
    int others_first = 0;
    const auto due = [&] {
        return std::chrono::duration<double>(spare) <= double(others_first + 1) * turn;
    };
    auto share = Share::Own;
    // A party set aside for its share, to be served at the line's rate once no other is left.
    bool over_share = false;
    // A kind whose line's rate is spent for this round: set aside again after a restore.
    bool kind_spent = false;
    while (!tally_.empty() && let_in.size() < most) {
        if (!kind_spent && due()) {
            const auto oldest = *tally_.oldest();
            const auto& waiting = *tally_.find(oldest);
            const auto opening = opens(waiting, Share::Line);
            if (opening == Opening::RoundFull) {
                break;
            }
            if (opening == Opening::Open) {
                let_in.push_back(tally_.serve(oldest));
            } else {
                tally_.set_aside(waiting, Level::Kind);
                kind_spent = true;
            }
            continue;
        }
        const auto next = tally_.next();
        if (!next) {
            if (share == Share::Own && over_share) {
                // Only parties past their shares wait: the line's rate is theirs, by turns.
                share = Share::Line;
                tally_.restore(/*kinds=*/false);
                continue;
            }
            break;
        }
        const auto& waiting = *tally_.find(*next);
        const auto opening = opens(waiting, share);
        switch (opening) {
            case Opening::Open:
                others_first += *next == *tally_.oldest() ? 0 : 1;
                let_in.push_back(tally_.serve(*next));
                break;
            case Opening::AddressSpent:
            case Opening::NetworkSpent:
                // Its party waits in the place it has, holding back nobody else.
                tally_.set_aside(
                    waiting, opening == Opening::NetworkSpent ? Level::Network : Level::Address);
                over_share = true;
                break;
            case Opening::LineSpent:
                tally_.set_aside(waiting, Level::Kind);
                kind_spent = true;
                break;
            case Opening::RoundFull:
                tally_.restore();
                return let_in;
        }
    }
    tally_.restore();
    return let_in;
}

int ConnectionTurns::expired(Clock::time_point now) {
    int ended = 0;
    for (auto oldest = tally_.oldest();
         oldest && now - tally_.find(*oldest)->since >= limits_.longest; oldest = tally_.oldest()) {
        close_waiting(*tally_.take(*oldest), kWaitedTooLong);
        ++ended;
    }
    return ended;
}

}  // namespace velmarin::server

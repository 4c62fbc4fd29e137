#include "server/front_door/connection_turns.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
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

// Nothing of a party is remembered once it stops waiting: what it holds past the line tells
// whether it comes back as a newcomer.
ConnectionTurns::ConnectionTurns(Limits limits, HeldElsewhere held_elsewhere, Closes closes,
                                 HeldElsewhere network_held)
    : limits_(limits),
      held_(3, app::FairShare<std::string>::Ties::MostLatelyChanged),
      held_elsewhere_(std::move(held_elsewhere)),
      closes_(std::move(closes)),
      network_held_(std::move(network_held)),
      turns_(3, 0),
      longest_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
               std::max(1, limits_.per_second)) {}

ConnectionTurns::~ConnectionTurns() {
    for (const auto& [id, waiting] : waiting_) {
        ::close(waiting.fd);
    }
}

ConnectionTurns::Waiting ConnectionTurns::remove(std::uint64_t id) {
    auto taken = std::move(waiting_.extract(id).mapped());
    longest_.remove(id);
    const auto held = by_address_.find(taken.address);
    held->second.erase(id);
    const bool last = held->second.empty();
    if (last) {
        by_address_.erase(held);
    }
    const std::array path{taken.network, taken.address, std::to_string(id)};
    // Its address's weight besides goes before its last holding here.
    if (const auto weighed = elsewhere_.find(taken.address); last && weighed != elsewhere_.end()) {
        held_.add_elsewhere(std::span(path).first(2), -weighed->second.weight);
        elsewhere_.erase(weighed);
    }
    held_.add(path, -1);
    turns_.leave(id);
    return taken;
}

std::array<std::string, 3> ConnectionTurns::turn_path(const Waiting& waiting) {
    return {waiting.standing ? "standing" : "stranger", waiting.network, waiting.address};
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

std::uint64_t ConnectionTurns::giving_way_at(const std::string& address,
                                             std::uint64_t newcomer) const {
    const auto held = by_address_.find(address);
    if (held == by_address_.end()) {
        return newcomer;
    }
    const auto& ids = held->second;
    // In the order they came: the first stranger from the back is the newest.
    const auto stranger = std::ranges::find_if(
        ids.rbegin(), ids.rend(), [&](std::uint64_t id) { return waiting_.at(id).stranger; });
    if (stranger != ids.rend()) {
        return *stranger;
    }
    return newcomer != 0 ? newcomer : *ids.rbegin();
}

void ConnectionTurns::wait(Waiting waiting) {
    waiting.network = waiting.peer.network_key();
    waiting.address = waiting.peer.address_key();
    const std::array path{waiting.network, waiting.address, std::to_string(waiting.id)};
    const auto party = std::span(path).first(2);
    if (int(waiting_.size()) >= limits_.in_all) {
        // Of those holding as many, the one that changed most lately: a loop's connections
        // reopened as fast as they are closed take each other's places, not one that waits.
        const auto turn = held_.giving_way(path, 0, /*margin=*/1);
        const auto gives_way =
            !turn ? waiting.id
                  : giving_way_at(turn->path[1], turn->path[1] == waiting.address ? waiting.id : 0);
        if (gives_way == waiting.id) {
            close_waiting(std::move(waiting), kLineFull);
            return;
        }
        close_waiting(remove(gives_way), kLineFull);
    }
    // Weighed with what it holds besides as its first connection waits.
    const auto network = std::span(path).first(1);
    const bool network_comes = held_.of(network) == 0;
    const bool address_comes = !by_address_.contains(waiting.address);
    held_.add(path, 1);
    int besides = 0;
    if (address_comes) {
        besides = held_elsewhere_ ? held_elsewhere_(waiting.address) : 0;
        held_.add_elsewhere(party, besides);
        elsewhere_.emplace(waiting.address, Besides{.network = waiting.network, .weight = besides});
    }
    const auto turn = turn_path(waiting);
    turns_.wait(turn, waiting.id, waiting.id);
    // Nothing of it waited: a newcomer, unless what its last turns let in is still held past the
    // line, as a /64 taking a fresh address for each connection, or a flood's /64 whose
    // connections all wait for their handshakes, would otherwise always be.
    if (network_comes && network_held_ && network_held_(waiting.network) > 0) {
        turns_.behind(std::span(turn).first(2));
    }
    if (address_comes && besides > 0) {
        turns_.behind(turn);
    }
    by_address_[waiting.address].insert(waiting.id);
    longest_.add(waiting.id, waiting.since);
    waiting_.emplace(waiting.id, std::move(waiting));
}

void ConnectionTurns::reweigh(const std::string& address) {
    const auto weighed = elsewhere_.find(address);
    if (weighed == elsewhere_.end() || !held_elsewhere_) {
        return;
    }
    const int besides = held_elsewhere_(address);
    held_.add_elsewhere(std::array{weighed->second.network, address},
                        besides - weighed->second.weight);
    weighed->second.weight = besides;
}

ConnectionTurns::Waiting* ConnectionTurns::find(std::uint64_t id) {
    const auto found = waiting_.find(id);
    return found == waiting_.end() ? nullptr : &found->second;
}

std::optional<ConnectionTurns::Waiting> ConnectionTurns::take(std::uint64_t id) {
    if (!waiting_.contains(id)) {
        return std::nullopt;
    }
    return remove(id);
}

void ConnectionTurns::drop(std::uint64_t id) {
    if (waiting_.contains(id)) {
        // Its client has gone: nobody to tell.
        ::close(remove(id).fd);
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
    return waiting_.empty() ? Clock::duration(limits_.within)
                            : limits_.within - longest_.latest(now);
}

std::vector<ConnectionTurns::Waiting> ConnectionTurns::turns(Clock::time_point now,
                                                             const Opens& opens) {
    std::vector<Waiting> let_in;
    const auto let = [&](std::uint64_t id) {
        turns_.serve(id);
        let_in.push_back(remove(id));
    };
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
    // The kinds whose line's rate is spent for this round: set aside again after a restore.
    std::vector<std::array<std::string, 1>> spent_kinds;
    const auto set_kind_aside = [&](const Waiting& waiting) {
        spent_kinds.push_back({turn_path(waiting)[0]});
        turns_.set_aside(spent_kinds.back());
    };
    while (!waiting_.empty() && let_in.size() < limits_.per_round) {
        if (spent_kinds.empty() && due()) {
            const auto& oldest = waiting_.begin()->second;
            const auto opening = opens(oldest, Share::Line);
            if (opening == Opening::RoundFull) {
                break;
            }
            if (opening == Opening::Open) {
                let(oldest.id);
            } else {
                set_kind_aside(oldest);
            }
            continue;
        }
        const auto next = turns_.next();
        if (!next) {
            if (share == Share::Own && over_share) {
                // Only parties past their shares wait: the line's rate is theirs, by turns.
                share = Share::Line;
                turns_.restore();
                for (const auto& kind : spent_kinds) {
                    turns_.set_aside(kind);
                }
                continue;
            }
            break;
        }
        const auto& waiting = waiting_.at(*next);
        const auto opening = opens(waiting, share);
        if (opening == Opening::RoundFull) {
            break;
        }
        switch (opening) {
            case Opening::Open:
                others_first += *next == waiting_.begin()->first ? 0 : 1;
                let(*next);
                break;
            case Opening::AddressSpent:
            case Opening::NetworkSpent: {
                // Its party waits in the place it has, holding back nobody else.
                const auto path = turn_path(waiting);
                turns_.set_aside(std::span(path).first(opening == Opening::NetworkSpent ? 2 : 3));
                over_share = true;
                break;
            }
            case Opening::LineSpent:
            case Opening::RoundFull:
                set_kind_aside(waiting);
                break;
        }
    }
    turns_.restore();
    return let_in;
}

int ConnectionTurns::expired(Clock::time_point now) {
    int ended = 0;
    while (!waiting_.empty() && now - waiting_.begin()->second.since >= limits_.longest) {
        close_waiting(remove(waiting_.begin()->first), kWaitedTooLong);
        ++ended;
    }
    return ended;
}

}  // namespace velmarin::server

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
      turns_(2, 0) {}

ConnectionTurns::~ConnectionTurns() {
    for (const auto& [id, waiting] : waiting_) {
        ::close(waiting.fd);
    }
}

ConnectionTurns::Waiting ConnectionTurns::remove(std::uint64_t id) {
    auto taken = std::move(waiting_.extract(id).mapped());
    const auto held = by_address_.find(taken.address);
    std::erase(held->second, id);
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
    return newcomer != 0 ? newcomer : ids.back();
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
    turns_.wait(party, waiting.id, waiting.id);
    // Nothing of it waited: a newcomer, unless what its last turns let in is still held past the
    // line, as a /64 taking a fresh address for each connection, or a flood's /64 whose
    // connections all wait for their handshakes, would otherwise always be.
    if (network_comes && network_held_ && network_held_(waiting.network) > 0) {
        turns_.behind(network);
    }
    if (address_comes && besides > 0) {
        turns_.behind(party);
    }
    by_address_[waiting.address].push_back(waiting.id);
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

std::optional<std::uint64_t> ConnectionTurns::aged(Clock::time_point now,
                                                   std::uint64_t& from) const {
    for (auto at = waiting_.lower_bound(from); at != waiting_.end(); ++at) {
        const auto& [id, waiting] = *at;
        if (now - waiting.since < limits_.aged) {
            break;
        }
        // Those before it are set aside for the rest of the call, or gone.
        from = id;
        if (!aside_.contains(waiting.network) && !aside_.contains(waiting.address)) {
            return id;
        }
    }
    return std::nullopt;
}

std::vector<ConnectionTurns::Waiting> ConnectionTurns::turns(Clock::time_point now,
                                                             const Opens& opens) {
    std::vector<Waiting> let_in;
    std::uint64_t aged_from = 0;
    while (true) {
        auto next = oldest_next_ ? aged(now, aged_from) : std::nullopt;
        const bool by_age = next.has_value();
        if (!next) {
            next = turns_.next();
        }
        if (!next) {
            break;
        }
        const auto& waiting = waiting_.at(*next);
        const auto opening = opens(waiting.peer);
        if (opening == Opening::AllSpent) {
            break;
        }
        if (opening != Opening::Open) {
            // Its party waits for the next call, in the place it has, holding back nobody else.
            const bool network = opening == Opening::NetworkSpent;
            const std::array path{waiting.network, waiting.address};
            turns_.set_aside(std::span(path).first(network ? 1 : 2));
            aside_.insert(network ? waiting.network : waiting.address);
            continue;
        }
        oldest_next_ = !by_age;
        turns_.serve(*next);
        let_in.push_back(remove(*next));
    }
    turns_.restore();
    aside_.clear();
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

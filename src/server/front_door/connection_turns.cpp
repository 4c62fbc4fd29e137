#include "server/front_door/connection_turns.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "server/front_door/lingering_closes.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kLineFull = "more connections waiting their turn than the server holds";
constexpr std::string_view kFasterThanTurns =
    "new connections from one address faster than its turns in the line let them in";
constexpr std::string_view kWaitedTooLong =
    "a connection waited for its turn longer than the server holds one";
// An address whose connection the full line turned away weighs one more there for 10 s: as long
// as a connection waits at most.
constexpr app::GaveWay kTurnedAway{std::chrono::seconds(10)};
// What is read and dropped of a closed connection's client at most, so that the close resets
// nothing: a gRPC client's first request is a few hundred bytes.
constexpr std::size_t kDrainedAtMost = 64 * 1024;
// How long a connection let in keeps its place at its address at most while it is still held past
// the line: a stranger's reset after the server's first flight ends within tens of milliseconds.
constexpr std::chrono::milliseconds kLetInHoldsItsPlace{500};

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
                                 Watches watches)
    : limits_(limits),
      held_(3, app::FairShare<std::string>::Ties::MostLatelyChanged),
      held_elsewhere_(std::move(held_elsewhere)),
      closes_(std::move(closes)),
      watches_(std::move(watches)),
      turns_(2, limits.most_turns) {}

ConnectionTurns::~ConnectionTurns() {
    for (const auto& [id, waiting] : waiting_) {
        ::close(waiting.fd);
    }
    for (const auto& [until, waiting] : kept_) {
        ::close(waiting.fd);
    }
}

std::uint64_t ConnectionTurns::first_to_go(const std::string& address, Age age) const {
    const auto& ids = by_address_.at(address);
    const auto is_stranger = [&](std::uint64_t id) { return waiting_.at(id).stranger; };
    // In the order they came, so the first found of each kind from the front is the oldest, from
    // the back the youngest.
    if (age == Age::Youngest) {
        const auto stranger = std::ranges::find_if(ids.rbegin(), ids.rend(), is_stranger);
        return stranger == ids.rend() ? ids.back() : *stranger;
    }
    const auto stranger = std::ranges::find_if(ids, is_stranger);
    return stranger == ids.end() ? ids.front() : *stranger;
}

ConnectionTurns::Waiting ConnectionTurns::remove(std::uint64_t id) {
    auto taken = std::move(waiting_.extract(id).mapped());
    const auto held = by_address_.find(taken.address);
    std::erase(held->second, id);
    if (held->second.empty()) {
        by_address_.erase(held);
        if (!let_in_held_.contains(taken.address)) {
            spent_turn_away_.erase(taken.address);
        }
    }
    const std::array path{taken.network, taken.address, std::to_string(id)};
    held_.add(path, -1);
    // Its address's weight besides goes with the last of its connections waiting.
    if (const auto weighed = elsewhere_.find(taken.address);
        weighed != elsewhere_.end() && !by_address_.contains(taken.address)) {
        held_.add_elsewhere(std::span(path).first(2), -weighed->second.weight);
        elsewhere_.erase(weighed);
    }
    turns_.leave(id);
    return taken;
}

void ConnectionTurns::close_one(std::uint64_t id, std::string_view why) {
    close_waiting(remove(id), why);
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

void ConnectionTurns::turn_away(std::uint64_t id, Clock::time_point now) {
    remember_turned_away(waiting_.at(id).address, now);
    close_one(id, kLineFull);
}

void ConnectionTurns::put_back(std::uint64_t id, Clock::time_point now) {
    if (limits_.kept <= std::chrono::milliseconds::zero()) {
        turn_away(id, now);
        return;
    }
    remember_turned_away(waiting_.at(id).address, now);
    auto kept = remove(id);
    if (watches_) {
        watches_(kept, false);
    }
    keep(std::move(kept), now);
}

void ConnectionTurns::remember_turned_away(const std::string& address, Clock::time_point now) {
    if (turned_away_.size() >= limits_.most_turns && !turned_away_.contains(address)) {
        std::erase_if(turned_away_,
                      [&](const auto& away) { return !kTurnedAway.weighs(away.second, now); });
        // Still full (a flood from more addresses than that within the memory's time): an eighth
        // goes at once, so the gate's thread looks through them all once in that many, not at
        // each new address; those forgotten weigh as any other waiting.
        while (turned_away_.size() > limits_.most_turns - limits_.most_turns / 8 - 1) {
            turned_away_.erase(turned_away_.begin());
        }
    }
    kTurnedAway.gave_way(turned_away_[address], now);
}

int ConnectionTurns::weight_besides(const std::string& address, Clock::time_point now) {
    int weight = held_elsewhere_ ? held_elsewhere_(address) : 0;
    if (const auto away = turned_away_.find(address); away != turned_away_.end()) {
        if (kTurnedAway.weighs(away->second, now)) {
            ++weight;
        } else {
            turned_away_.erase(away);
        }
    }
    return weight;
}

int ConnectionTurns::wait(Waiting waiting) {
    waiting.network = waiting.peer.network_key();
    waiting.address = waiting.peer.address_key();
    const auto now = waiting.since;
    return place(std::move(waiting), now);
}

int ConnectionTurns::place(Waiting waiting, Clock::time_point now) {
    const std::array path{waiting.network, waiting.address, std::to_string(waiting.id)};
    const auto party = std::span(path).first(2);
    // Those kept hold descriptors as those waiting do, and are the first to go for the bound.
    if (!kept_.empty() && waiting_.size() + kept_.size() >= std::size_t(limits_.in_all)) {
        close_kept_at(kept_.begin(), kFasterThanTurns);
    }
    int gave_way = 0;
    const int let_in_held = still_held(waiting.address, now);
    const auto waits = by_address_.find(waiting.address);
    const int waiting_there = waits == by_address_.end() ? 0 : int(waits->second.size());
    // A client that reconnects only once its connection has ended finds the place that
    // connection held: at a full address the newcomer is a connection that came between two of
    // the address's turns, or one reopened as soon as it was turned away. One newcomer for each
    // turn the address was given takes the place of its youngest; any other is itself turned
    // away. So reopening faster than the address's turns wins nothing, and a connection waiting
    // its turn there, once another came after it, is let in within that many of the address's
    // turns, never turned away by the reopened ones. Full only by those let in and still held,
    // the address takes a newcomer without its turn-away, as one of them come back early. A
    // connection whose first request has shown it a stranger's holds no such place: a newcomer
    // takes it whatever the address's turns, spending them too (a local program reopening plain
    // connections as fast as they close shows what it is at once; the owner's new one there
    // shows its token).
    const bool stranger_waits = waiting_there >= limits_.per_address &&
                                std::ranges::any_of(waits->second, [&](std::uint64_t id) {
                                    return waiting_.at(id).stranger;
                                });
    if (stranger_waits) {
        spent_turn_away_.insert(waiting.address);
        turn_away(first_to_go(waiting.address, Age::Youngest), now);
        ++gave_way;
    } else if (waiting_there >= limits_.per_address ||
               (waiting_there > 0 && waiting_there + let_in_held >= limits_.per_address &&
                !spent_turn_away_.contains(waiting.address))) {
        if (!spent_turn_away_.insert(waiting.address).second) {
            remember_turned_away(waiting.address, now);
            keep(std::move(waiting), now);
            return 1;
        }
        put_back(first_to_go(waiting.address, Age::Youngest), now);
        ++gave_way;
    } else if (int(waiting_.size()) >= limits_.in_all) {
        // The /64 holding the most, within it the address holding the most; the newcomer's own
        // when it holds as much. A connection costs its client a connect to come back: one fewer
        // is reason enough. Of those holding as many, the one that came most lately: a flood's
        // connections reopened as fast as they are closed take each other's places, not that of
        // one waiting for its turn. A newcomer from an address with nothing waiting holds nothing
        // here, however much it or its /64 holds besides: it is never the one turned away.
        const auto turn = held_.giving_way(path, 0, /*margin=*/1);
        if (!turn) {
            remember_turned_away(waiting.address, now);
            close_waiting(std::move(waiting), kLineFull);
            return 1;
        }
        turn_away(first_to_go(turn->path[1], Age::Oldest), now);
        ++gave_way;
    }
    // Weighed with what it holds besides as its first connection waits.
    const bool address_waits = by_address_.contains(waiting.address);
    held_.add(path, 1);
    if (!address_waits) {
        const int besides = weight_besides(waiting.address, now);
        held_.add_elsewhere(party, besides);
        elsewhere_.emplace(waiting.address, Besides{.network = waiting.network, .weight = besides});
        // A newcomer holding nothing past the line brings its /64 to wait as a newcomer, waiting
        // or not, once what the /64's last turn let in holds nothing past the line either (a
        // sign-in done, a workstation's now): a flow that sends one connection at a time goes
        // before busy ones, whoever else of its /64 waits.
        if (besides == 0 && last_turn_gone(waiting.network)) {
            turns_.forget(std::span(path).first(1));
        }
    }
    turns_.wait(party, waiting.id, waiting.id);
    by_address_[waiting.address].push_back(waiting.id);
    waiting_.emplace(waiting.id, std::move(waiting));
    return gave_way;
}

bool ConnectionTurns::last_turn_gone(const std::string& network) const {
    const auto last = last_let_in_.find(network);
    return last == last_let_in_.end() || !held_elsewhere_ || held_elsewhere_(last->second) == 0;
}

void ConnectionTurns::let_in_by_turn(const std::string& network, const std::string& address) {
    if (last_let_in_.size() >= limits_.most_turns && !last_let_in_.contains(network)) {
        // One whose address holds nothing past the line any more counts as gone anyway.
        std::erase_if(last_let_in_, [&](const auto& last) {
            return !held_elsewhere_ || held_elsewhere_(last.second) == 0;
        });
        if (last_let_in_.size() >= limits_.most_turns) {
            last_let_in_.erase(last_let_in_.begin());
        }
    }
    last_let_in_.insert_or_assign(network, address);
}

void ConnectionTurns::reweigh(const std::string& address) {
    const auto weighed = elsewhere_.find(address);
    if (weighed == elsewhere_.end() || !held_elsewhere_) {
        return;
    }
    const int besides = weight_besides(address, Clock::now());
    held_.add_elsewhere(std::array{weighed->second.network, address},
                        besides - weighed->second.weight);
    weighed->second.weight = besides;
}

std::vector<std::uint64_t> ConnectionTurns::undecided_at_bound(const std::string& address) const {
    std::vector<std::uint64_t> ids;
    const auto held = by_address_.find(address);
    if (held == by_address_.end() || int(held->second.size()) < limits_.per_address) {
        return ids;
    }
    for (const auto id : held->second) {
        if (!waiting_.at(id).stranger) {
            ids.push_back(id);
        }
    }
    return ids;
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

int ConnectionTurns::still_held(const std::string& address, Clock::time_point now) {
    const auto held = let_in_held_.find(address);
    if (held == let_in_held_.end()) {
        return 0;
    }
    auto& since = held->second;
    // Those let in longest ago end first; what the address's strangers hold past the line holds
    // those still held.
    const auto besides = std::size_t(std::max(0, held_elsewhere_(address)));
    while (!since.empty() &&
           (since.size() > besides || now - since.front() >= kLetInHoldsItsPlace)) {
        since.pop_front();
        // The place its turn gave is free: so is the turn-away it gives back.
        spent_turn_away_.erase(address);
    }
    const int count = int(since.size());
    if (since.empty()) {
        let_in_held_.erase(held);
    }
    return count;
}

void ConnectionTurns::hold_place_of(const std::string& address, Clock::time_point now) {
    if (!held_elsewhere_) {
        // Nothing tells when it ends: its place is free at once.
        spent_turn_away_.erase(address);
        return;
    }
    if (let_in_held_.size() >= limits_.most_turns && !let_in_held_.contains(address)) {
        const auto forget = [&](const std::string& forgotten) {
            if (!by_address_.contains(forgotten)) {
                spent_turn_away_.erase(forgotten);
            }
        };
        std::erase_if(let_in_held_, [&](const auto& held) {
            const bool ended = now - held.second.back() >= kLetInHoldsItsPlace;
            if (ended) {
                forget(held.first);
            }
            return ended;
        });
        if (let_in_held_.size() >= limits_.most_turns) {
            forget(let_in_held_.begin()->first);
            let_in_held_.erase(let_in_held_.begin());
        }
    }
    auto& since = let_in_held_[address];
    since.push_back(now);
    if (int(since.size()) > limits_.per_address) {
        since.pop_front();
        spent_turn_away_.erase(address);
    }
}

std::vector<ConnectionTurns::Waiting> ConnectionTurns::turns(
    Clock::time_point now, const std::function<bool(const SocketAddress&)>& opens) {
    end_keeping(now);
    std::vector<Waiting> let_in;
    // Those of addresses whose rates let none in this time, out of the line until the end.
    std::vector<std::uint64_t> held_back;
    while (const auto next = turns_.next()) {
        const auto& waiting = waiting_.at(*next);
        if (!opens(waiting.peer)) {
            for (const auto id : by_address_.at(waiting.address)) {
                turns_.leave(id);
                held_back.push_back(id);
            }
            continue;
        }
        turns_.serve(*next);
        let_in_by_turn(waiting.network, waiting.address);
        hold_place_of(waiting.address, now);
        let_in.push_back(remove(*next));
    }
    // Back in the order they came, so each party takes its place again as it was.
    std::ranges::sort(held_back);
    for (const auto id : held_back) {
        const auto& waiting = waiting_.at(id);
        const std::array path{waiting.network, waiting.address};
        turns_.wait(path, id, id);
    }
    return let_in;
}

void ConnectionTurns::keep(Waiting waiting, Clock::time_point now) {
    if (limits_.kept <= std::chrono::milliseconds::zero()) {
        close_waiting(std::move(waiting), kFasterThanTurns);
        return;
    }
    if (const auto there = kept_at_.find(waiting.address);
        there != kept_at_.end() && there->second >= limits_.per_address) {
        close_kept_at(std::ranges::find_if(kept_,
                                           [&](const auto& kept) {
                                               return kept.second.address == waiting.address;
                                           }),
                      kFasterThanTurns);
    } else if (waiting_.size() + kept_.size() >= std::size_t(limits_.in_all)) {
        if (kept_.empty()) {
            close_waiting(std::move(waiting), kFasterThanTurns);
            return;
        }
        close_kept_at(kept_.begin(), kFasterThanTurns);
    }
    ++kept_at_[waiting.address];
    kept_.emplace_back(now + limits_.kept, std::move(waiting));
}

ConnectionTurns::Waiting ConnectionTurns::unkeep(
    std::deque<std::pair<Clock::time_point, Waiting>>::iterator at) {
    auto waiting = std::move(at->second);
    kept_.erase(at);
    if (const auto there = kept_at_.find(waiting.address); --there->second == 0) {
        kept_at_.erase(there);
    }
    return waiting;
}

void ConnectionTurns::close_kept_at(
    std::deque<std::pair<Clock::time_point, Waiting>>::iterator at, std::string_view why) {
    close_waiting(unkeep(at), why);
}

void ConnectionTurns::end_keeping(Clock::time_point now) {
    while (!kept_.empty() && kept_.front().first <= now) {
        if (now - kept_.front().second.since >= limits_.longest) {
            close_kept_at(kept_.begin(), kWaitedTooLong);
            continue;
        }
        // Its time kept is up: it asks for a place again, as a newcomer would now.
        auto waiting = unkeep(kept_.begin());
        const auto id = waiting.id;
        place(std::move(waiting), now);
        if (const auto found = waiting_.find(id); found != waiting_.end() && watches_) {
            watches_(found->second, true);
        }
    }
}

int ConnectionTurns::expired(Clock::time_point now) {
    end_keeping(now);
    int ended = 0;
    while (!waiting_.empty() && now - waiting_.begin()->second.since >= limits_.longest) {
        close_one(waiting_.begin()->first, kWaitedTooLong);
        ++ended;
    }
    return ended;
}

}  // namespace velmarin::server

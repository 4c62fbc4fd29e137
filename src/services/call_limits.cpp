#include "services/call_limits.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "app/sync/gave_way.hpp"
#include "domain/log.hpp"
#include "services/end_call.hpp"
#include "services/pair_places.hpp"

namespace velmarin::services {

CallLimits::Sizes CallLimits::for_threads(std::size_t call_threads) {
    const std::size_t token_free = std::max<std::size_t>(1, call_threads / 2);
    return Sizes{
        .token_free_calls = token_free,
        .token_free_streams = token_free - token_free / 4,
        .per_workstation = kCallsPerWorkstation,
        .per_peer = std::max<std::size_t>(1, call_threads / 4),
        .idle_limit = kIdleLimit,
    };
}

CallLimits::CallLimits(Sizes sizes) : sizes_(sizes), idle_(sizes.idle_limit) {
#ifdef VELMARIN_TEST_HOOKS
    // Who the handlers work for, read by the fleet's benchmarks.
    if (std::getenv("VELMARIN_TEST_TIME_BY_PARTY") != nullptr) {
        party_time_ = std::make_unique<app::PartyTime>();
    }
#endif
}

CallLimits::~CallLimits() {
    if (party_time_) {
        domain::log::info("velmarin_services", "the handlers' processor time by party",
                          {{"time", party_time_->summary(5)}});
    }
}

namespace {

constexpr app::GaveWay kGaveWay{CallLimits::kGaveWayMemory};

// Where a call's connection comes from, as the shares weigh it: its /64 (or IPv4 address), its
// address. A peer naming no IP address is a party of its own.
std::array<std::string, 2> party_of(std::string_view peer) {
    auto address = remote_address(peer);
    if (address.empty()) {
        address = std::string(peer);
    }
    auto network = network_of(address);
    return {std::move(network), std::move(address)};
}

// The keys of a party, each once: an IPv4 address is its own /64.
std::vector<std::string_view> keys_of(const std::array<std::string, 2>& party) {
    if (party[0] == party[1]) {
        return {party[1]};
    }
    return {party[0], party[1]};
}

}  // namespace

grpc::Status CallLimits::refusal(Kind kind) const {
    const auto what = kind == Kind::Stream ? std::to_string(sizes_.token_free_streams) + " streams"
                                           : std::to_string(sizes_.token_free_calls) + " calls";
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "this server already has " + what +
                            " without an access token open, as many as it takes; try again once "
                            "one has closed");
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::place(
    Kind kind, grpc::ServerContext& context, std::optional<domain::Subject> caller,
    std::optional<std::chrono::nanoseconds> left) {
    const auto peer = context.peer();
    return place({.kind = kind,
                  .peer = peer,
                  .caller = std::move(caller),
                  .left = left,
                  .end = [&context](const grpc::Status& why) { end_call(context, why); }});
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::place(Ask ask, Clock::time_point now) {
    if (ask.caller) {
        switch (ask.caller->kind()) {
            case domain::Subject::Kind::Peer:
                // A peer's health calls are bounded at the gate with its streams.
                return ask.health ? Held() : place_for_peer(ask.caller->peer_id());
            case domain::Subject::Kind::Owner:
                return Held();
            case domain::Subject::Kind::Device:
                break;
        }
    }
    auto resolved = ConnectionPeers::resolve_connection(ask.peer);
    Holding holding{
        .party = party_of(resolved.peer),
        .kind = ask.kind,
        .since = now,
        .end = std::move(ask.end),
        .connection = resolved.connection,
        .connection_key = resolved.connection
                              ? "fd:" + std::to_string(resolved.connection->fd) + "#" +
                                    std::to_string(resolved.connection->ticket)
                              : std::string(ask.peer),
        .health = ask.health,
    };
    if (ask.caller) {
        holding.came_with = ask.caller->to_text();
        holding.token_until = ask.left && *ask.left < Clock::time_point::max() - now
                                  ? now + std::chrono::duration_cast<Clock::duration>(*ask.left)
                                  : Clock::time_point::max();
    }
    std::unique_lock lock(mutex_);
    latest_ = std::max(latest_, now);
    settle(now);
    std::tie(holding.holder, holding.stands_until) = owner_of(holding, now);
    if (holding.holder.empty()) {
        return place_without_token(lock, std::move(holding), now);
    }
    return place_for_workstation(lock, std::move(holding), now);
}

std::pair<std::string, CallLimits::Clock::time_point> CallLimits::owner_of(
    const Holding& holding, Clock::time_point now) const {
    if (!holding.came_with.empty()) {
        auto until = holding.token_until;
        if (holding.connection) {
            // A renewal on its connection carries the call along.
            if (const auto renewed =
                    ConnectionPeers::standing(*holding.connection, holding.came_with)) {
                until = std::max(until, *renewed);
            }
        }
        if (until > now) {
            return {holding.came_with, until};
        }
    }
    if (holding.health && holding.connection) {
        if (auto carried = ConnectionPeers::carrying(*holding.connection, now)) {
            return {std::move(carried->subject), carried->until};
        }
    }
    return {};
}

void CallLimits::tally(Holdings::iterator at, int change, Clock::time_point now) {
    const auto& holding = at->second;
    if (holding.holder.empty()) {
        token_free_calls_ += change;
        token_free_streams_ += holding.kind == Kind::Stream ? change : 0;
        if (holding.leaving) {
            leaving_ += change;
        } else {
            weigh(holding, change, now);
        }
        return;
    }
    if (holding.leaving) {
        return;
    }
    const std::pair due{holding.stands_until, at->first};
    if (change > 0) {
        due_.insert(due);
    } else {
        due_.erase(due);
    }
    if (!holding.health) {
        const auto count = per_workstation_.try_emplace(holding.holder, 0).first;
        count->second += change;
        if (count->second == 0) {
            per_workstation_.erase(count);
        }
    }
}

void CallLimits::settle(Clock::time_point now) {
    // A token that came to stand on a call's connection since it was last looked at may make a
    // call without one its workstation's again.
    if (const auto changes = ConnectionPeers::carried_changes(); changes != carried_looked_at_) {
        carried_looked_at_ = changes;
        for (auto at = holdings_.begin(); at != holdings_.end(); ++at) {
            const auto& holding = at->second;
            if (!holding.leaving && holding.holder.empty() && holding.connection &&
                (holding.health || !holding.came_with.empty())) {
                reassign(at, now);
            }
        }
    }
    // The tokens of workstations' calls that may have ended: renewed on their connections, they
    // stand on; else the calls are their addresses'.
    while (!due_.empty() && due_.begin()->first <= now) {
        reassign(holdings_.find(due_.begin()->second), now);
    }
}

void CallLimits::reassign(Holdings::iterator at, Clock::time_point now) {
    auto [holder, until] = owner_of(at->second, now);
    if (holder == at->second.holder && until == at->second.stands_until) {
        return;
    }
    tally(at, -1, now);
    at->second.holder = std::move(holder);
    at->second.stands_until = until;
    tally(at, 1, now);
}

void CallLimits::give_way(Holdings::iterator at, Clock::time_point now, const grpc::Status& why) {
    tally(at, -1, now);
    at->second.leaving = true;
    tally(at, 1, now);
    at->second.end(why);
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::hold(
    std::unique_lock<std::mutex>& lock, Holding holding, Clock::time_point now,
    std::optional<std::uint64_t> gives_way, const grpc::Status& refused, RefusalLog::Cause cause) {
    const auto id = next_id_++;
    tally(holdings_.emplace(id, std::move(holding)).first, 1, now);
    if (!gives_way) {
        return Held([this, id] { give_back(id); });
    }
    return await_giver(lock, id, *gives_way, refused, cause);
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::await_giver(
    std::unique_lock<std::mutex>& lock, std::uint64_t placed, std::uint64_t gives_way,
    const grpc::Status& refused, RefusalLog::Cause cause) {
    Held held([this, placed] { give_back(placed); });
    // Counted in at once, so the next newcomer finds the next heaviest; served once the thread
    // of the call that gave way is back, which keeps the threads within the bound.
    const bool back =
        given_back_.wait_for(lock, kGiveWayWait, [&] { return !holdings_.contains(gives_way); });
    lock.unlock();
    if (back) {
        return held;
    }
    held = CallLimits::Held();
    refusals_.note(cause);
    return std::unexpected(refused);
}

bool CallLimits::awaits_token(std::unique_lock<std::mutex>& lock, Holding& holding,
                              Clock::time_point now) {
    if (!holding.health || !holding.connection ||
        awaiting_token_ >= std::max<std::size_t>(1, sizes_.token_free_calls / kGivingWayShare)) {
        return false;
    }
    if (const auto since = ConnectionPeers::since(*holding.connection);
        !since || Clock::now() - *since >= kNewConnection) {
        return false;
    }
    ++awaiting_token_;
    const auto began = Clock::now();
    // The gate notes a token on the connection without a word to the services: looked for
    // again every few milliseconds.
    for (;;) {
        given_back_.wait_for(lock, std::chrono::milliseconds(10));
        const auto waited = Clock::now() - began;
        if (auto [holder, until] = owner_of(holding, now + waited); !holder.empty()) {
            holding.holder = std::move(holder);
            holding.stands_until = until;
            break;
        }
        if (waited >= kTokenWait) {
            break;
        }
    }
    --awaiting_token_;
    return !holding.holder.empty();
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::place_without_token(
    std::unique_lock<std::mutex>& lock, Holding holding, Clock::time_point now) {
    const bool stream = holding.kind == Kind::Stream;
    const bool calls_full = token_free_calls_ >= sizes_.token_free_calls;
    const bool streams_full = stream && token_free_streams_ >= sizes_.token_free_streams;
    const auto refused = refusal(calls_full ? Kind::Quick : Kind::Stream);
    std::optional<std::uint64_t> gives_way;
    if (calls_full || streams_full) {
        // A stream that gives way frees a call too. Parties holding many, giving way to each
        // other as their calls end and are asked again, can keep every place of calls giving way
        // taken; as many again are kept for a newcomer from a /64 holding at most one call, so
        // that their churn cannot keep it out; the threads of calls giving way stay within twice
        // the sixteenth.
        const auto few = std::max<std::size_t>(1, sizes_.token_free_calls / kGivingWayShare);
        const std::array top{holding.party[0]};
        const auto most_leaving = calls_share_.of(top) <= 1 ? 2 * few : few;
        const auto giver = leaving_ < most_leaving ? giving_way(holding.party, streams_full, now)
                                                   : holdings_.end();
        if (giver == holdings_.end()) {
            if (awaits_token(lock, holding, now)) {
                return place_for_workstation(lock, std::move(holding), now);
            }
            lock.unlock();
            refusals_.note(RefusalLog::Cause::WithoutToken);
            return std::unexpected(refused);
        }
        remember_gave_way(giver->second.party, now);
        give_way(giver, now, refused);
        gives_way = giver->first;
    }
    return hold(lock, std::move(holding), now, gives_way, refused, RefusalLog::Cause::WithoutToken);
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::place_for_workstation(
    std::unique_lock<std::mutex>& lock, Holding holding, Clock::time_point now) {
    // What the newcomer is told when refused, and the call that gives way to it when ended.
    const grpc::Status full(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        "this workstation already has " + std::to_string(sizes_.per_workstation) + " calls open");
    std::optional<std::uint64_t> gives_way;
    const auto counted = per_workstation_.find(holding.holder);
    if (!holding.health && counted != per_workstation_.end() &&
        counted->second >= sizes_.per_workstation) {
        const auto giver = workstation_giving_way(holding);
        if (giver == holdings_.end()) {
            lock.unlock();
            refusals_.note(RefusalLog::Cause::OneWorkstation);
            return std::unexpected(full);
        }
        give_way(giver, now, full);
        gives_way = giver->first;
    }
    return hold(lock, std::move(holding), now, gives_way, full, RefusalLog::Cause::OneWorkstation);
}

CallLimits::Holdings::iterator CallLimits::workstation_giving_way(const Holding& newcomer) {
    // The workstation's connections, by the calls they hold for it, and the latest of its tokens
    // that each carries.
    struct Connection {
        std::size_t calls = 0;
        Clock::time_point until{};
        Holdings::iterator oldest;
    };
    std::map<std::string_view, Connection> connections;
    for (auto at = holdings_.begin(); at != holdings_.end(); ++at) {
        const auto& holding = at->second;
        if (holding.leaving || holding.health || holding.holder != newcomer.holder) {
            continue;
        }
        auto [found, first] = connections.try_emplace(holding.connection_key);
        auto& connection = found->second;
        if (first) {
            connection.oldest = at;
            if (holding.connection) {
                connection.until = ConnectionPeers::standing(*holding.connection, newcomer.holder)
                                       .value_or(Clock::time_point{});
            }
        }
        ++connection.calls;
        if (holding.came_with == newcomer.holder) {
            connection.until = std::max(connection.until, holding.token_until);
        }
    }
    std::size_t own_calls = 0;
    auto own_until = newcomer.stands_until;
    if (const auto own = connections.find(newcomer.connection_key); own != connections.end()) {
        own_calls = own->second.calls;
        own_until = std::max(own_until, own->second.until);
        connections.erase(own);
    }
    // Weighed by the tally every shared bound uses, in two classes: connections carrying only
    // older tokens, and those carrying tokens as new. A connection is known by its place here, the
    // newcomer's own by 0; each comes in the order of its oldest call, so that of connections
    // holding as many, the one whose oldest call is oldest gives way first.
    // Told apart by their difference: a token that never ends stands until the end of time.
    std::vector<const Connection*> by_age;
    by_age.reserve(connections.size());
    for (const auto& [key, connection] : connections) {
        by_age.push_back(&connection);
    }
    std::ranges::sort(by_age, {}, [](const Connection* c) { return c->oldest->first; });
    app::FairShare<std::uintptr_t> older(1);
    app::FairShare<std::uintptr_t> as_new(1);
    for (const auto* connection : by_age) {
        const std::array path{std::uintptr_t(connection)};
        if (own_until - connection->until > kSameAge) {
            older.add(path, int(connection->calls));
        } else if (connection->until - own_until <= kSameAge) {
            as_new.add(path, int(connection->calls));
        }
    }
    const std::array<std::uintptr_t, 1> own{0};
    as_new.add(own, int(own_calls));
    // Connections carrying only older tokens give way first, whatever they hold. Among those as
    // new, the rule of every shared bound: the heaviest, holding two more than the newcomer's own
    // connection, or anything where that holds nothing. A newer one never does.
    for (const auto* weighed : {&older, &as_new}) {
        const auto turn = weighed->giving_way(own, 0, 2);
        if (turn && !turn->own) {
            return reinterpret_cast<const Connection*>(turn->path.front())->oldest;
        }
    }
    return holdings_.end();
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::place_for_peer(
    const domain::PeerId& peer) {
    std::unique_lock lock(mutex_);
    const auto place = per_peer_.try_emplace(peer.text(), 0).first;
    if (place->second >= sizes_.per_peer) {
        lock.unlock();
        refusals_.note(RefusalLog::Cause::OneWorkstation);
        return std::unexpected(grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            "this workstation already has " + std::to_string(sizes_.per_peer) +
                " calls of yours open, as many as it takes from one workstation; try again once "
                "one has closed"));
    }
    ++place->second;
    // Map nodes stay where they are while others come and go.
    return Held([this, place] {
        std::lock_guard lock(mutex_);
        if (--place->second == 0) {
            per_peer_.erase(place);
        }
    });
}

void CallLimits::weigh(const Holding& holding, int change, Clock::time_point now) {
    calls_share_.add(holding.party, change);
    if (holding.kind == Kind::Stream) {
        streams_share_.add(holding.party, change);
    }
    for (const auto key : keys_of(holding.party)) {
        auto [found, first] = tenures_.try_emplace(std::string(key));
        auto& tenure = found->second;
        if (change > 0) {
            // One that held none for a while begins its tenure again, from when it came to hold
            // this call (a workstation's call whose token ended was its connection's all along).
            if (tenure.held == 0 && (first || now - tenure.emptied >= kHeldAWhile)) {
                tenure.since = std::min(now, holding.since);
            }
            tenure.held += std::size_t(change);
        } else if ((tenure.held -= std::size_t(-change)) == 0) {
            tenure.emptied = now;
            emptied_order_.emplace_back(now, found->first);
        }
    }
    while (!emptied_order_.empty() && (now - emptied_order_.front().first >= kHeldAWhile ||
                                       emptied_order_.size() > kGaveWayRemembered)) {
        const auto& [when, key] = emptied_order_.front();
        if (const auto found = tenures_.find(key);
            found != tenures_.end() && found->second.held == 0 && found->second.emptied == when) {
            tenures_.erase(found);
        }
        emptied_order_.pop_front();
    }
}

CallLimits::Holdings::iterator CallLimits::giving_way(const Party& party, bool streams,
                                                      Clock::time_point now) {
    // Where the newcomer's party is one of those weighed, the heaviest must hold at least two
    // more: a place moving between two that differ by one only swaps who holds more, and two
    // addresses of one client would take it from each other for ever.
    constexpr int kMargin = 2;
    const auto& share = streams ? streams_share_ : calls_share_;
    const int least = gave_way_lately(party, now) ? 1 : 0;
    const auto turn = share.giving_way(party, 0, kMargin, least);
    if (!turn || turn->own) {
        return holdings_.end();
    }
    const Party giver{turn->path[0], turn->path[1]};
    if (!held_a_while(giver, now)) {
        return holdings_.end();
    }
    // The heaviest party's oldest call of the kind past its budget.
    return std::ranges::find_if(holdings_, [&](const auto& entry) {
        const auto& holding = entry.second;
        return !holding.leaving && holding.holder.empty() && holding.party == giver &&
               (!streams || holding.kind == Kind::Stream);
    });
}

bool CallLimits::held_a_while(const Party& party, Clock::time_point now) const {
    return std::ranges::any_of(keys_of(party), [&](std::string_view key) {
        const auto found = tenures_.find(key);
        return found != tenures_.end() && found->second.held > 0 &&
               now - found->second.since >= kHeldAWhile;
    });
}

bool CallLimits::gave_way_lately(const Party& party, Clock::time_point now) const {
    return std::ranges::any_of(party, [&](const std::string& key) {
        const auto found = gave_way_.find(key);
        return found != gave_way_.end() && kGaveWay.weighs(found->second, now);
    });
}

void CallLimits::remember_gave_way(const Party& party, Clock::time_point now) {
    for (const auto key : keys_of(party)) {
        auto& since = gave_way_.try_emplace(std::string(key)).first->second;
        const auto before = since;
        kGaveWay.gave_way(since, now);
        if (since != before) {
            gave_way_order_.emplace_back(*since, key);
        }
    }
    while (!gave_way_order_.empty() && (now - gave_way_order_.front().first >= kGaveWayMemory ||
                                        gave_way_.size() > kGaveWayRemembered)) {
        const auto& [when, key] = gave_way_order_.front();
        // A memory begun later for the same party stays.
        if (const auto found = gave_way_.find(key);
            found != gave_way_.end() && found->second == when) {
            gave_way_.erase(found);
        }
        gave_way_order_.pop_front();
    }
}

void CallLimits::give_back(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = holdings_.find(id);
    if (found == holdings_.end()) {
        return;
    }
    tally(found, -1, std::max(latest_, Clock::now()));
    holdings_.erase(found);
    given_back_.notify_all();
}

}  // namespace velmarin::services

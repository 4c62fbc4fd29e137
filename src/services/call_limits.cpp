#include "services/call_limits.hpp"

#include <algorithm>
#include <optional>

#include "services/connection_peers.hpp"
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

CallLimits::CallLimits(Sizes sizes) : sizes_(sizes), idle_(sizes.idle_limit) {}

namespace {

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

}  // namespace

grpc::Status CallLimits::refusal(Kind kind) const {
    const auto what = kind == Kind::Stream ? std::to_string(sizes_.token_free_streams) + " streams"
                                           : std::to_string(sizes_.token_free_calls) + " calls";
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "this server already has " + what +
                            " without an access token open, as many as it takes; try again once "
                            "one has closed");
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::without_token(
    Kind kind, const grpc::ServerContext& context) {
    return without_token(kind, ConnectionPeers::resolve(context.peer()),
                         [&context] { context.TryCancel(); });
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::without_token(Kind kind,
                                                                        std::string_view peer,
                                                                        std::function<void()> end,
                                                                        Clock::time_point now) {
    const bool stream = kind == Kind::Stream;
    auto party = party_of(peer);
    std::unique_lock lock(mutex_);
    const bool calls_full = token_free_calls_ >= sizes_.token_free_calls;
    const bool streams_full = stream && token_free_streams_ >= sizes_.token_free_streams;
    const auto refused = refusal(calls_full ? Kind::Quick : Kind::Stream);
    std::optional<std::uint64_t> gives_way;
    if (calls_full || streams_full) {
        // A stream that gives way frees a call too.
        const auto giver =
            leaving_ < std::max<std::size_t>(1, sizes_.token_free_calls / kGivingWayShare)
                ? giving_way(party, streams_full, now)
                : holdings_.end();
        if (giver == holdings_.end()) {
            lock.unlock();
            refusals_.note(RefusalLog::Cause::WithoutToken);
            return std::unexpected(refused);
        }
        auto& holding = giver->second;
        weigh(holding, -1);
        holding.leaving = true;
        ++leaving_;
        remember_gave_way(holding.party, now);
        holding.end();
        gives_way = giver->first;
    }
    const auto id = next_id_++;
    const auto placed = holdings_.emplace(
        id, Holding{.party = std::move(party), .kind = kind, .since = now, .end = std::move(end)});
    weigh(placed.first->second, 1);
    ++token_free_calls_;
    token_free_streams_ += stream ? 1 : 0;
    Held held([this, id] { give_back(id); });
    if (!gives_way) {
        return held;
    }
    // Counted in at once, so the next newcomer finds the next heaviest; served once the thread
    // of the call that gave way is back, which keeps the threads within the budget.
    const bool back =
        given_back_.wait_for(lock, kGiveWayWait, [&] { return !holdings_.contains(*gives_way); });
    lock.unlock();
    if (back) {
        return held;
    }
    held = CallLimits::Held();
    refusals_.note(RefusalLog::Cause::WithoutToken);
    return std::unexpected(refused);
}

void CallLimits::weigh(const Holding& holding, int change) {
    calls_share_.add(holding.party, change);
    if (holding.kind == Kind::Stream) {
        streams_share_.add(holding.party, change);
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
    // The heaviest party's oldest call of the kind past its budget, once it has had its turn.
    const auto oldest = std::ranges::find_if(holdings_, [&](const auto& entry) {
        const auto& holding = entry.second;
        return !holding.leaving && std::ranges::equal(holding.party, turn->path) &&
               (!streams || holding.kind == Kind::Stream);
    });
    return oldest == holdings_.end() || now - oldest->second.since < kHeldAWhile ? holdings_.end()
                                                                                 : oldest;
}

bool CallLimits::gave_way_lately(const Party& party, Clock::time_point now) const {
    return std::ranges::any_of(party, [&](const std::string& key) {
        const auto found = gave_way_.find(key);
        return found != gave_way_.end() && now - found->second < kGaveWayMemory;
    });
}

void CallLimits::remember_gave_way(const Party& party, Clock::time_point now) {
    for (const auto& key : party) {
        gave_way_[key] = now;
        gave_way_order_.emplace_back(now, key);
    }
    while (!gave_way_order_.empty() && (now - gave_way_order_.front().first >= kGaveWayMemory ||
                                        gave_way_.size() > kGaveWayRemembered)) {
        const auto& [when, key] = gave_way_order_.front();
        // A later give-way of the same party keeps its memory.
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
    const auto& holding = found->second;
    if (holding.leaving) {
        --leaving_;
    } else {
        weigh(holding, -1);
    }
    --token_free_calls_;
    token_free_streams_ -= holding.kind == Kind::Stream ? 1 : 0;
    holdings_.erase(found);
    given_back_.notify_all();
}

std::expected<CallLimits::Held, grpc::Status> CallLimits::for_caller(
    const domain::Subject& caller) {
    const bool peer = caller.kind() == domain::Subject::Kind::Peer;
    if (caller.kind() != domain::Subject::Kind::Device && !peer) {
        return Held();
    }
    auto& counts = peer ? per_peer_ : per_workstation_;
    const std::size_t cap = peer ? sizes_.per_peer : sizes_.per_workstation;
    std::unique_lock lock(mutex_);
    const auto place =
        counts.try_emplace(peer ? caller.peer_id().text() : caller.device_id().text(), 0).first;
    if (place->second >= cap) {
        lock.unlock();
        refusals_.note(RefusalLog::Cause::OneWorkstation);
        return std::unexpected(grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            peer ? "this workstation already has " + std::to_string(cap) +
                       " calls of yours open, as many as it takes from one workstation; try "
                       "again once one has closed"
                 : "this workstation already has " + std::to_string(cap) + " calls open"));
    }
    ++place->second;
    // Map nodes stay where they are while others come and go.
    return Held([this, &counts, place] {
        std::lock_guard lock(mutex_);
        if (--place->second == 0) {
            counts.erase(place);
        }
    });
}

}  // namespace velmarin::services

#include "services/call_limits.hpp"

#include <algorithm>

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

std::expected<CallLimits::Held, grpc::Status> CallLimits::without_token(Kind kind) {
    const bool stream = kind == Kind::Stream;
    std::unique_lock lock(mutex_);
    std::string refused;
    if (token_free_calls_ >= sizes_.token_free_calls) {
        refused = std::to_string(sizes_.token_free_calls) + " calls";
    } else if (stream && token_free_streams_ >= sizes_.token_free_streams) {
        refused = std::to_string(sizes_.token_free_streams) + " streams";
    }
    if (!refused.empty()) {
        lock.unlock();
        refusals_.note(RefusalLog::Cause::WithoutToken);
        return std::unexpected(grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            "this server already has " + refused +
                " without an access token open, as many as it takes; try again once one has "
                "closed"));
    }
    ++token_free_calls_;
    token_free_streams_ += stream ? 1 : 0;
    return Held([this, stream] {
        std::lock_guard lock(mutex_);
        --token_free_calls_;
        token_free_streams_ -= stream ? 1 : 0;
    });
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

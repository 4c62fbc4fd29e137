/*
 * Refuses calls that carry no subject, and reports the time a large message took when its turn
 * ends.
 */
#include "services/call.hpp"

namespace velmarin::services {

std::expected<domain::Subject, grpc::Status> require_caller(const Call& call) {
    if (!call.subject) {
        return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                            "this call was served without checking who made it"));
    }
    return *call.subject;
}

LargeMessageTurn::~LargeMessageTurn() {
    // call_ is null for a small message; otherwise the Call must outlive this turn.
    if (call_ != nullptr && call_->under_way != nullptr) {
        call_->under_way->worked(std::chrono::steady_clock::now() - began_);
    }
}

}  // namespace velmarin::services

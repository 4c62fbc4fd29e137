#include "services/call.hpp"

namespace velmarin::services {

std::expected<domain::Subject, grpc::Status> require_caller(const Call& call) {
    if (!call.subject) {
        return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                            "this call was served without checking who made it"));
    }
    return *call.subject;
}

}  // namespace velmarin::services

/*
 * Builds the UNIMPLEMENTED status afresh per call, so callers share no state.
 */
#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status not_served() {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace velmarin::services

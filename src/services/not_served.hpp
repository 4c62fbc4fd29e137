#pragma once

#include <grpcpp/support/status.h>

namespace velmarin::services {

// The answer of an operation that no subsystem serves yet: UNIMPLEMENTED with
// no message, the same as for a method the service does not have.
grpc::Status not_served();

}  // namespace velmarin::services

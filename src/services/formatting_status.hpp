#pragma once

#include <grpcpp/support/status.h>

#include "domain/errors.hpp"

namespace velmarin::services {

// The status a failed formatting call ends with, for Formatting and FormattingCompat alike. The
// cause of a start or completion failure goes to the log only, never to the client.
grpc::Status formatting_status(const domain::InstructError& error);

}  // namespace velmarin::services

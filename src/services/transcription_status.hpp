#pragma once

#include <grpcpp/support/status.h>

#include "domain/errors.hpp"

namespace velmarin::services {

// The status a failed transcription ends its call with. A load or decode failure's detail goes
// to the log only, never to the client.
grpc::Status transcribe_error_status(const domain::TranscribeError& error);

}  // namespace velmarin::services

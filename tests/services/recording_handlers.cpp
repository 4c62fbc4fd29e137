/*
 * Builds an ABORTED status whose text names the operation and the caller, or "nobody" without a
 * subject.
 */
#include "recording_handlers.hpp"

namespace velmarin::services::testing_support {

grpc::Status reached(const char* operation, const Call& call) {
    const std::string who = call.subject ? call.subject->to_text() : "nobody";
    return grpc::Status(grpc::StatusCode::ABORTED, std::string(operation) + " as " + who);
}

}  // namespace velmarin::services::testing_support

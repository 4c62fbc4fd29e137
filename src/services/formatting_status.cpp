/*
 * Maps each kind of instruct runtime error to one gRPC code and a message the client can read. The
 * switch has no default and each case returns, so the order of the cases carries no meaning. Two
 * kinds also write a log line first, because their replies leave out the error's own text.
 */
#include "services/formatting_status.hpp"

#include "domain/log.hpp"

namespace velmarin::services {

namespace {
constexpr std::string_view kTarget = "velmarin_grpc::formatting";
}  // namespace

grpc::Status formatting_status(const domain::InstructError& error) {
    using Kind = domain::InstructError::Kind;
    switch (error.kind) {
        case Kind::NoRuntime:
            return {grpc::StatusCode::UNIMPLEMENTED,
                    "this server has no instruct runtime; formatting is unavailable"};
        case Kind::NotInstalled:
            return {grpc::StatusCode::NOT_FOUND,
                    "model " + error.model.text() + " is not installed on this server"};
        case Kind::StartFailed:
            domain::log::error(kTarget, "the instruct model could not be started",
                               {{"error", error.text}});
            return {grpc::StatusCode::INTERNAL, "the instruct model could not be started"};
        // Both counts go into the message: needed 9000 with available 8192 reads "the request
        // needs 9000 tokens of context and 8192 are available".
        case Kind::ContextTooSmall:
            return {grpc::StatusCode::OUT_OF_RANGE,
                    "the request needs " + std::to_string(error.needed) +
                        " tokens of context and " + std::to_string(error.available) +
                        " are available"};
        case Kind::Failed:
            domain::log::error(kTarget, "formatting failed", {{"error", error.text}});
            return {grpc::StatusCode::INTERNAL, "formatting failed"};
        case Kind::NoDevice:
            return {grpc::StatusCode::FAILED_PRECONDITION,
                    "this server's instruct runtime has no device matching " + error.text};
        // Here the error's text becomes the whole message, so it must be fit for a client to read.
        case Kind::Unavailable:
            return {grpc::StatusCode::UNAVAILABLE, error.text};
    }
    // Reached only by a kind outside the cases above.
    return {grpc::StatusCode::INTERNAL, "formatting failed"};
}

}  // namespace velmarin::services

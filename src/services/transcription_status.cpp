#include "services/transcription_status.hpp"

#include <cmath>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"

namespace velmarin::services {

namespace {

constexpr std::string_view kTarget = "velmarin_grpc::transcription";

std::string whole_seconds(std::chrono::nanoseconds duration) {
    return std::to_string(
        static_cast<std::uint64_t>(std::llround(std::chrono::duration<double>(duration).count())));
}

grpc::Status admission_status(const domain::AdmissionError& refusal) {
    using Kind = domain::AdmissionError::Kind;
    switch (refusal.kind) {
        case Kind::TooLate:
            return {grpc::StatusCode::CANCELLED, "the preview would have arrived too late"};
        case Kind::Cancelled:
            return {grpc::StatusCode::CANCELLED, "cancelled"};
        case Kind::Draining:
            return {grpc::StatusCode::UNAVAILABLE,
                    "the server is shutting down and is not taking new work"};
        case Kind::QueueFull:
            return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "the server is busy: " + std::to_string(refusal.depth) + " of " +
                        std::to_string(refusal.capacity) + " waiting. Try again in " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           refusal.retry_after)
                                           .count()) +
                        " ms."};
    }
    return {grpc::StatusCode::INTERNAL, "not admitted"};
}

}  // namespace

grpc::Status transcribe_error_status(const domain::TranscribeError& error) {
    using Kind = domain::TranscribeError::Kind;
    const auto model = domain::echo(error.model.text());
    switch (error.kind) {
        case Kind::NoEngine:
            return {grpc::StatusCode::FAILED_PRECONDITION,
                    "no engine on this server can run model " + model};
        case Kind::NotInstalled:
            return {grpc::StatusCode::NOT_FOUND,
                    "model " + model + " is not installed on this server"};
        case Kind::NotOffered:
            return {grpc::StatusCode::FAILED_PRECONDITION,
                    "model " + model + " is not offered to workstations by this server"};
        case Kind::LoadFailed:
            domain::log::error(kTarget, "loading a model failed",
                               {{"model", model}, {"error", error.cause}});
            return {grpc::StatusCode::INTERNAL, "model " + model + " could not be loaded"};
        case Kind::DecodeFailed:
            domain::log::error(kTarget, "decoding failed", {{"error", error.cause}});
            return {grpc::StatusCode::INTERNAL, "decoding failed"};
        case Kind::Cancelled:
            return {grpc::StatusCode::CANCELLED, "cancelled"};
        case Kind::TooLong:
            return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "audio is " + whole_seconds(error.length) + " s, longer than the " +
                        whole_seconds(error.max) + " s this server accepts"};
        case Kind::NotAdmitted:
            return admission_status(error.admission);
        case Kind::ListingFailed:
            return {grpc::StatusCode::UNAVAILABLE, domain::to_string(error)};
    }
    return {grpc::StatusCode::INTERNAL, domain::echo(domain::to_string(error))};
}

}  // namespace velmarin::services

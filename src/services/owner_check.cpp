/*
 * Lets a call go on only when its bearer is the owner; each other outcome becomes the status to
 * refuse it with.
 */
#include "services/owner_check.hpp"

#include "services/bearer.hpp"

namespace velmarin::services {

std::expected<void, grpc::Status> require_owner(const grpc::ServerContext& context,
                                                app::TokenAuthority& tokens) {
    const auto subject = bearer_subject(context, tokens);
    if (!subject) {
        // The bearer check's own status is passed on unchanged.
        return std::unexpected(subject.error());
    }
    switch (subject->kind()) {
        case domain::Subject::Kind::Owner:
            return {};
        case domain::Subject::Kind::Device:
            return std::unexpected(grpc::Status(
                grpc::StatusCode::PERMISSION_DENIED,
                "a workstation may not manage the practice's workstations; use the server's "
                "admin page"));
        case domain::Subject::Kind::Peer:
            // Leaves the switch for the refusal below, which also catches a kind no case names, so
            // none passes by omission.
            break;
    }
    return std::unexpected(
        grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                     "a paired workstation exchanges documents and nothing else"));
}

}  // namespace velmarin::services

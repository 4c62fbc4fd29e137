#include "server/session_shutdown.hpp"

#include <chrono>
#include <thread>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "services/bearer.hpp"

namespace velmarin::server {

namespace {

// The answer leaves before the stop begins, so the client hears that it was taken on.
constexpr std::chrono::milliseconds kAnswerFirst{100};

grpc::Status denied(const char* message) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, message);
}

}  // namespace

grpc::Status require_owner(const grpc::ServerContext& context, app::TokenAuthority& tokens) {
    auto subject = services::bearer_subject(context, tokens);
    if (!subject) {
        return subject.error();
    }
    switch (subject->kind()) {
        case domain::Subject::Kind::Device:
            return denied(
                "a workstation may not manage the practice's workstations; use the server's admin "
                "page");
        case domain::Subject::Kind::Peer:
            return denied("a paired workstation exchanges documents and nothing else");
        case domain::Subject::Kind::Owner:
            break;
    }
    return grpc::Status::OK;
}

SessionHandler::SessionHandler(bool sidecar, std::shared_ptr<app::TokenAuthority> tokens,
                               std::shared_ptr<StopRequests> stop_requests)
    : sidecar_(sidecar), tokens_(std::move(tokens)), stop_requests_(std::move(stop_requests)) {}

grpc::Status SessionHandler::shutdown(services::Call& call, const v1::ShutdownRequest& request,
                                      v1::ShutdownResponse& response) {
    if (!sidecar_) {
        return denied(
            "only a sidecar may be shut down over the wire; stop a practice server through its "
            "service manager");
    }
    if (auto owner = require_owner(call.context, *tokens_); !owner.ok()) {
        return owner;
    }
    std::chrono::nanoseconds window = std::chrono::milliseconds(std::max(1u, request.drain_ms()));
    domain::log::info("velmarin_grpc::session", "shutdown requested by the client that started us",
                      {{"drain", domain::duration_debug(window)}});
    if (stop_requests_->has_room()) {
        std::thread([requests = stop_requests_, window] {
            std::this_thread::sleep_for(kAnswerFirst);
            requests->try_send(window);
        }).detach();
    }
    response.set_accepted(true);
    return grpc::Status::OK;
}

}  // namespace velmarin::server

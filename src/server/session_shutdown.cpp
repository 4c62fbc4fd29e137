/*
 * Answers a client's request to stop the process. The mode is checked first, then the caller's
 * ownership; after that a detached thread puts the drain window on the stop queue, where
 * first_stop_reason picks it up.
 */
#include "server/session_shutdown.hpp"

#include <chrono>
#include <thread>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "services/owner_check.hpp"

namespace velmarin::server {

namespace {

// The answer leaves before the stop begins, so the client hears that it was taken on.
constexpr std::chrono::milliseconds kAnswerFirst{100};

grpc::Status denied(const char* message) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, message);
}

}  // namespace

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
    if (auto owner = services::require_owner(call.context, *tokens_); !owner) {
        return owner.error();
    }
    // The floor turns a drain_ms of 0 into the shortest window: 0 gives 1 ms, 2500 gives 2.5 s.
    std::chrono::nanoseconds window = std::chrono::milliseconds(std::max(1u, request.drain_ms()));
    domain::log::info("velmarin_grpc::session", "shutdown requested by the client that started us",
                      {{"drain", domain::duration_debug(window)}});
    // With no room nothing more is queued, yet the client still gets accepted.
    if (stop_requests_->has_room()) {
        // Detached, so the thread holds its own share of the queue and never touches the handler,
        // which may be gone by then.
        std::thread([requests = stop_requests_, window] {
            std::this_thread::sleep_for(kAnswerFirst);
            requests->try_send(window);
        }).detach();
    }
    response.set_accepted(true);
    return grpc::Status::OK;
}

}  // namespace velmarin::server

/*
 * Adapts the generated gRPC service to the Session handler: each method passes a gate under its
 * full method name, and the gate is given a lambda that calls the matching handler operation. The
 * lambdas borrow the call's arguments by reference, so they must run before the gate's pass
 * returns. DownloadClient differs in that it is passed as a stream and, when there are limits, has
 * its writer wrapped so that writes feed the idle watch.
 */
#include "services/session_server.hpp"

#include <utility>

namespace velmarin::services {

namespace {

// The call's writer, with each message the client takes counted as progress against the idle
// limit: a client that reads nothing leaves the writer waiting until the call is ended.
class WatchedWriter final : public grpc::ServerWriterInterface<v1::ClientChunk> {
  public:
    WatchedWriter(grpc::ServerWriter<v1::ClientChunk>& writer, IdleWatch::Watched& watched)
        : writer_(writer), watched_(watched) {}

    void SendInitialMetadata() override { writer_.SendInitialMetadata(); }
    bool Write(const v1::ClientChunk& chunk, grpc::WriteOptions options) override {
        // The synchronous Write may block while the client is slow, so progress is noted only
        // after it returns; noted before, a message still waiting would count. The result is
        // handed on because the handler ends its loop on false.
        const bool written = writer_.Write(chunk, options);
        watched_.progressed();
        return written;
    }

  private:
    grpc::ServerWriter<v1::ClientChunk>& writer_;
    IdleWatch::Watched& watched_;
};

}  // namespace

// limits is copied into limits_ first and moved into the gate after. Members are initialised in
// the order of their declaration, so limits_ must stay declared before gate_, or it would copy a
// pointer already moved from.
SessionServer::SessionServer(std::shared_ptr<Session> handler, std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      limits_(limits),
      gate_(Gate::unchecked(std::move(limits))),
      owner_gate_(Gate::unchecked()) {}

grpc::Status SessionServer::Introduce(grpc::ServerContext* context,
                                      const v1::IntroduceRequest* request,
                                      v1::IntroduceResponse* response) {
    // The method name is plain text beside the handler call, so the two must be kept in step by
    // hand when a method is added or renamed.
    return gate_.pass(context, "/velmarin.v1.Session/Introduce",
                      [&](Call& call) { return handler_->introduce(call, *request, *response); });
}

grpc::Status SessionServer::GetClientRelease(grpc::ServerContext* context,
                                             const v1::GetClientReleaseRequest* request,
                                             v1::GetClientReleaseResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Session/GetClientRelease", [&](Call& call) {
        return handler_->get_client_release(call, *request, *response);
    });
}

grpc::Status SessionServer::DownloadClient(grpc::ServerContext* context,
                                           const v1::DownloadClientRequest* request,
                                           grpc::ServerWriter<v1::ClientChunk>* stream) {
    return gate_.pass(
        context, "/velmarin.v1.Session/DownloadClient",
        [&](Call& call) {
            // Without limits there is no idle watch, and the handler writes straight to the call's
            // stream.
            if (!limits_) {
                return handler_->download_client(call, *request, *stream);
            }
            // The writer keeps a reference to watched, so watched must be declared first: it is
            // then destroyed after the writer.
            auto watched = limits_->watch_idle(*context);
            WatchedWriter writer(*stream, watched);
            return handler_->download_client(call, *request, writer);
        },
        CallLimits::Kind::Stream);
}

grpc::Status SessionServer::Enroll(grpc::ServerContext* context, const v1::EnrollRequest* request,
                                   v1::EnrollResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Session/Enroll",
                      [&](Call& call) { return handler_->enroll(call, *request, *response); });
}

grpc::Status SessionServer::Authenticate(grpc::ServerContext* context,
                                         const v1::AuthenticateRequest* request,
                                         v1::AuthenticateResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Session/Authenticate", [&](Call& call) {
        return handler_->authenticate(call, *request, *response);
    });
}

grpc::Status SessionServer::Revoke(grpc::ServerContext* context, const v1::RevokeRequest* request,
                                   v1::RevokeResponse* response) {
    // This gate was built without the limits, and the token check is left to the handler.
    return owner_gate_.pass(context, "/velmarin.v1.Session/Revoke", [&](Call& call) {
        return handler_->revoke(call, *request, *response);
    });
}

grpc::Status SessionServer::ListDevices(grpc::ServerContext* context,
                                        const v1::ListDevicesRequest* request,
                                        v1::ListDevicesResponse* response) {
    return owner_gate_.pass(context, "/velmarin.v1.Session/ListDevices", [&](Call& call) {
        return handler_->list_devices(call, *request, *response);
    });
}

grpc::Status SessionServer::Shutdown(grpc::ServerContext* context,
                                     const v1::ShutdownRequest* request,
                                     v1::ShutdownResponse* response) {
    return owner_gate_.pass(context, "/velmarin.v1.Session/Shutdown", [&](Call& call) {
        return handler_->shutdown(call, *request, *response);
    });
}

}  // namespace velmarin::services

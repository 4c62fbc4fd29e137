#include "services/session_server.hpp"

#include <utility>

namespace velmarin::services {

SessionServer::SessionServer(std::shared_ptr<Session> handler)
    : handler_(required(std::move(handler))), gate_(Gate::unchecked()) {}

grpc::Status SessionServer::Introduce(grpc::ServerContext* context,
                                      const v1::IntroduceRequest* request,
                                      v1::IntroduceResponse* response) {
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
    return gate_.pass(context, "/velmarin.v1.Session/DownloadClient", [&](Call& call) {
        return handler_->download_client(call, *request, *stream);
    });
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
    return gate_.pass(context, "/velmarin.v1.Session/Revoke",
                      [&](Call& call) { return handler_->revoke(call, *request, *response); });
}

grpc::Status SessionServer::ListDevices(grpc::ServerContext* context,
                                        const v1::ListDevicesRequest* request,
                                        v1::ListDevicesResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Session/ListDevices", [&](Call& call) {
        return handler_->list_devices(call, *request, *response);
    });
}

grpc::Status SessionServer::Shutdown(grpc::ServerContext* context,
                                     const v1::ShutdownRequest* request,
                                     v1::ShutdownResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Session/Shutdown",
                      [&](Call& call) { return handler_->shutdown(call, *request, *response); });
}

}  // namespace velmarin::services

/*
 * Adapts the generated gRPC entry points to the Catalog handler. Each one hands its context, its
 * full method path and a small lambda to the gate, and returns whatever status the gate gives
 * back. The handler is reached only from inside that lambda, with the Call the gate supplies and
 * the request and response pointers turned into references.
 */
#include "services/catalog_server.hpp"

#include <utility>

namespace velmarin::services {

// The handler goes through required() and the token authority and limits through Gate::checked()
// before they are stored, so both checks belong to construction and not to each call.
CatalogServer::CatalogServer(std::shared_ptr<Catalog> handler,
                             std::shared_ptr<app::TokenAuthority> tokens,
                             std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {}

grpc::Status CatalogServer::GetServerInfo(grpc::ServerContext* context,
                                          const v1::GetServerInfoRequest* request,
                                          v1::ServerInfo* response) {
    // The path is written by hand and has to name the same service and method as the schema; the
    // compiler cannot notice a mismatch.
    return gate_.pass(context, "/velmarin.v1.Catalog/GetServerInfo", [&](Call& call) {
        return handler_->get_server_info(call, *request, *response);
    });
}

grpc::Status CatalogServer::ListModels(grpc::ServerContext* context,
                                       const v1::ListModelsRequest* request,
                                       v1::ListModelsResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Catalog/ListModels",
                      [&](Call& call) { return handler_->list_models(call, *request, *response); });
}

grpc::Status CatalogServer::EnsureModel(grpc::ServerContext* context,
                                        const v1::EnsureModelRequest* request,
                                        grpc::ServerWriter<v1::ModelProgress>* stream) {
    // The handler takes the writer by its interface, so it does not depend on the concrete gRPC
    // stream.
    return gate_.pass(context, "/velmarin.v1.Catalog/EnsureModel",
                      [&](Call& call) { return handler_->ensure_model(call, *request, *stream); });
}

grpc::Status CatalogServer::VerifyModel(grpc::ServerContext* context,
                                        const v1::VerifyModelRequest* request,
                                        v1::VerifyModelResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Catalog/VerifyModel", [&](Call& call) {
        return handler_->verify_model(call, *request, *response);
    });
}

grpc::Status CatalogServer::DeleteModel(grpc::ServerContext* context,
                                        const v1::DeleteModelRequest* request,
                                        v1::DeleteModelResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Catalog/DeleteModel", [&](Call& call) {
        return handler_->delete_model(call, *request, *response);
    });
}

}  // namespace velmarin::services

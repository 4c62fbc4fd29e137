/*
 * Declares the gRPC-facing side of the catalogue: a final service class whose overrides pass
 * through one shared gate before they reach the handler.
 */
#pragma once

#include <memory>

#include "services/catalog.hpp"
#include "services/gate.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Catalog service, behind the bearer check with the listener's token
// authority, handing every call to its handler.
class CatalogServer final : public v1::Catalog::Service {
  public:
    // The limits may be left out, in which case the gate is built with a null pointer for them.
    CatalogServer(std::shared_ptr<Catalog> handler, std::shared_ptr<app::TokenAuthority> tokens,
                  std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status GetServerInfo(grpc::ServerContext* context,
                               const v1::GetServerInfoRequest* request,
                               v1::ServerInfo* response) override;
    grpc::Status ListModels(grpc::ServerContext* context, const v1::ListModelsRequest* request,
                            v1::ListModelsResponse* response) override;
    // The one server-streaming method: its answers go out through the writer, and the returned
    // status closes the stream.
    grpc::Status EnsureModel(grpc::ServerContext* context, const v1::EnsureModelRequest* request,
                             grpc::ServerWriter<v1::ModelProgress>* stream) override;
    grpc::Status VerifyModel(grpc::ServerContext* context, const v1::VerifyModelRequest* request,
                             v1::VerifyModelResponse* response) override;
    grpc::Status DeleteModel(grpc::ServerContext* context, const v1::DeleteModelRequest* request,
                             v1::DeleteModelResponse* response) override;

  private:
    // Shared ownership keeps the handler alive at least as long as this service.
    std::shared_ptr<Catalog> handler_;
    Gate gate_;
};

}  // namespace velmarin::services

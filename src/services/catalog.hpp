#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/catalog.pb.h"

namespace velmarin::services {

// What this server is and can do, and the speech and instruct models it holds.
// One operation per method of velmarin.v1.Catalog, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Catalog {
  public:
    virtual ~Catalog() = default;

    virtual grpc::Status get_server_info(Call&, const v1::GetServerInfoRequest&, v1::ServerInfo&);
    virtual grpc::Status list_models(Call&, const v1::ListModelsRequest&, v1::ListModelsResponse&);
    virtual grpc::Status ensure_model(Call&, const v1::EnsureModelRequest&,
                                      grpc::ServerWriterInterface<v1::ModelProgress>&);
    virtual grpc::Status verify_model(Call&, const v1::VerifyModelRequest&,
                                      v1::VerifyModelResponse&);
    virtual grpc::Status delete_model(Call&, const v1::DeleteModelRequest&,
                                      v1::DeleteModelResponse&);
};

}  // namespace velmarin::services

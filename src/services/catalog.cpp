/*
 * Gives every Catalog operation a default body that ignores its arguments and returns the
 * not_served() status, leaving the response or stream untouched. A handler can therefore override
 * just the operations it supports, and the rest still answer.
 */
#include "services/catalog.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Catalog::get_server_info(Call&, const v1::GetServerInfoRequest&, v1::ServerInfo&) {
    return not_served();
}

grpc::Status Catalog::list_models(Call&, const v1::ListModelsRequest&, v1::ListModelsResponse&) {
    return not_served();
}

grpc::Status Catalog::ensure_model(Call&, const v1::EnsureModelRequest&,
                                   grpc::ServerWriterInterface<v1::ModelProgress>&) {
    return not_served();
}

grpc::Status Catalog::verify_model(Call&, const v1::VerifyModelRequest&, v1::VerifyModelResponse&) {
    return not_served();
}

grpc::Status Catalog::delete_model(Call&, const v1::DeleteModelRequest&, v1::DeleteModelResponse&) {
    return not_served();
}

}  // namespace velmarin::services

/*
 * Supplies the default answers of the Formatting operations, which return a status at once without
 * reading the request or writing a reply.
 */
#include "services/formatting.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Formatting::prepare_model(Call&, const v1::PrepareModelRequest&,
                                       grpc::ServerWriterInterface<v1::PrepareModelEvent>&) {
    return not_served();
}

// Carries its own text instead of not_served(), so the client learns which call to use meanwhile.
grpc::Status Formatting::label_segments(Call&, const v1::LabelSegmentsRequest&,
                                        v1::LabelSegmentsResponse&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "sentence labelling arrives once the context arithmetic and the prompts "
                        "move here; use FormattingCompat.Complete until then");
}

}  // namespace velmarin::services

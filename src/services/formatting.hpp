#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/formatting.pb.h"

namespace velmarin::services {

// Preparing an instruct model and labelling a report's sentences.
// One operation per method of velmarin.v1.Formatting, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Formatting {
  public:
    virtual ~Formatting() = default;

    virtual grpc::Status prepare_model(Call&, const v1::PrepareModelRequest&,
                                       grpc::ServerWriterInterface<v1::PrepareModelEvent>&);
    virtual grpc::Status label_segments(Call&, const v1::LabelSegmentsRequest&,
                                        v1::LabelSegmentsResponse&);
};

}  // namespace velmarin::services

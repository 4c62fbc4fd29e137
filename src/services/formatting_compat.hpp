#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/formatting_compat.pb.h"

namespace velmarin::services {

// The chat-completions mirror that formatting uses until sentence labelling is served.
// One operation per method of velmarin.v1.FormattingCompat, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class FormattingCompat {
  public:
    virtual ~FormattingCompat() = default;

    virtual grpc::Status complete_compat(Call&, const v1::CompleteRequest&, v1::CompleteResponse&);
};

}  // namespace velmarin::services

#include "services/end_call.hpp"

#include <grpc/grpc.h>

namespace velmarin::services {

void end_call(grpc::ServerContext& context, const grpc::Status& status) {
    // The core copies the text before it returns.
    grpc_call_cancel_with_status(context.c_call(),
                                 static_cast<grpc_status_code>(status.error_code()),
                                 status.error_message().c_str(), nullptr);
}

}  // namespace velmarin::services

#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

namespace velmarin::services {

// Ends a call at once with `status`, from any thread: a read or write waiting on the client
// returns, and the client is told why rather than "Cancelled on the server side", which is all
// TryCancel can say. For a call that gives way at a bound while its handler waits on its client;
// the status its handler returns after is not sent.
void end_call(grpc::ServerContext& context, const grpc::Status& status);

}  // namespace velmarin::services

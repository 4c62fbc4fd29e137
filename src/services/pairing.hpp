#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/handoff.pb.h"

namespace velmarin::services {

// Becoming a peer of this workstation, on the peer listener, without a credential; the
// connection's remote address is in call.context.peer().
// One operation per method of velmarin.v1.Pairing, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Pairing {
  public:
    virtual ~Pairing() = default;

    virtual grpc::Status pair(Call&,
                              grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>&);
};

}  // namespace velmarin::services

#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "services/gate.hpp"
#include "services/pairing.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Pairing service, without the bearer check, handing every call to its
// handler. Anybody on the network may start an exchange and hold it open: with `limits`, each
// holds a place among the listener's calls without a token, so the paired workstations' calls keep
// the rest, and one whose joiner goes silent for the idle limit is ended, so a few silent
// strangers cannot keep every place.
class PairingServer final : public v1::Pairing::Service {
  public:
    explicit PairingServer(std::shared_ptr<Pairing> handler,
                           std::shared_ptr<CallLimits> limits = nullptr);

    // Read raw and parsed here, so a message that does not decode ends the exchange with its own
    // status.
    grpc::Status pair(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw);

  private:
    std::shared_ptr<Pairing> handler_;
    std::shared_ptr<CallLimits> limits_;
    Gate gate_;
};

}  // namespace velmarin::services

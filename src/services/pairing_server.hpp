#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "services/gate.hpp"
#include "services/pair_places.hpp"
#include "services/pairing.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Pairing service, without the bearer check, handing every call to its
// handler. Anybody on the network may start an exchange and hold it open: with `limits`, the
// exchanges hold at most the listener's share of streams without a token, so the paired
// workstations' calls keep the rest; only a joiner challenged for the open window holds its place
// firmly, for the time its code is typed, and past the bound the address holding the most gives
// an exchange up to a newcomer (PairPlaces), so strangers who open streams and say hello cannot
// keep a joiner out; and one whose joiner goes silent for the idle limit is ended.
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
    std::unique_ptr<PairPlaces> places_;
    Gate gate_;
};

}  // namespace velmarin::services

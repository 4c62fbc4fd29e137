#pragma once

#include <memory>

#include "app/port/pairing_crypto.hpp"
#include "services/pairing.hpp"
#include "services/peer_hub.hpp"

namespace velmarin::services {

// The host's side of the Pair exchange, on the call's own thread: hello, challenge, proof,
// accepted, confirm. The exchange registers nothing itself; the pairing reaches the client
// through the window that accepted the proof, and only while that window is still open and its
// opener still listens.
class PairingService final : public Pairing {
  public:
    PairingService(std::shared_ptr<PeerHub> hub, std::shared_ptr<app::PairingCrypto> crypto);

    grpc::Status pair(
        Call& call,
        grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>& stream) override;

  private:
    std::shared_ptr<PeerHub> hub_;
    std::shared_ptr<app::PairingCrypto> crypto_;
};

}  // namespace velmarin::services

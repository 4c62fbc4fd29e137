#pragma once

#include <memory>
#include <stop_token>

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "services/peer_hub.hpp"
#include "velmarin/v1/peering.pb.h"

namespace velmarin::services {

// The Peering methods through which this workstation's client takes the calls its paired peers
// make here, once the caller is known to be the owner: the stream of forwarded calls, the answers
// to deliveries and recalls, and the takes pushed for a FetchAudio. Nothing passing through is
// kept or logged.
class ClientAnswers {
  public:
    // `process_stop` ends the Inbound stream and every upload at once when the server stops.
    ClientAnswers(std::shared_ptr<PeerHub> hub, std::stop_token process_stop);

    // Runs on the call's thread until a newer Inbound replaces it, the client leaves or the server
    // stops.
    grpc::Status inbound(Call& call, grpc::ServerWriterInterface<v1::InboundEvent>& stream);
    grpc::Status complete_delivery(const v1::CompleteDeliveryRequest& request);
    grpc::Status complete_recall(const v1::CompleteRecallRequest& request);
    grpc::Status push_audio(Call& call, grpc::ServerReaderInterface<v1::AudioReply>& stream);

  private:
    std::shared_ptr<PeerHub> hub_;
    std::stop_token process_stop_;
};

}  // namespace velmarin::services

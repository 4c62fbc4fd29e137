#pragma once

#include <memory>
#include <stop_token>

#include "services/handoff.hpp"
#include "services/peer_hub.hpp"

namespace velmarin::services {

// What a paired workstation may do here. This sidecar decides nothing about a document: every
// call but Ping goes through the peer hub to this workstation's own client, exactly as the peer
// sent it, and the client's answer, or its refusal in its own words, goes back unchanged.
class HandoffService final : public Handoff {
  public:
    // `process_stop` ends every waiting call and audio stream at once when the server stops.
    HandoffService(std::shared_ptr<PeerHub> hub, std::stop_token process_stop);

    grpc::Status deliver(Call&, const v1::DeliverRequest&, v1::DeliverResponse&) override;
    grpc::Status fetch_audio(Call&, const v1::FetchAudioRequest&,
                             grpc::ServerWriterInterface<v1::AudioChunkOut>&) override;
    grpc::Status request_recall(Call&, const v1::RequestRecallRequest&,
                                v1::RequestRecallResponse&) override;
    grpc::Status unpair(Call&, const v1::UnpairRequest&, v1::UnpairResponse&) override;
    grpc::Status ping(Call&, const v1::PingRequest&, v1::PingResponse&) override;

  private:
    // The call id and the caller of a forwarded call, with the event to fill in.
    v1::InboundEvent forwarded(const domain::PeerId& caller);

    std::shared_ptr<PeerHub> hub_;
    std::stop_token process_stop_;
};

}  // namespace velmarin::services

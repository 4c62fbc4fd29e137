#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "app/port/peer_discovery.hpp"
#include "services/client_answers.hpp"
#include "services/peering.hpp"
#include "services/sharing.hpp"

namespace velmarin::services {

// The sidecar's own client driving peer sharing. Every method answers the owner alone: the
// workstation that started this server. Enable, Disable, OpenWindow and SetPeers drive this
// workstation's sharing; Inbound, CompleteDelivery, CompleteRecall and PushAudio answer the calls
// of its paired peers; Browse watches the local network for the other workstations.
class PeeringService final : public Peering {
  public:
    // `process_stop` ends every Browse stream at once when the server stops.
    PeeringService(std::shared_ptr<app::PeerBrowser> browser, std::shared_ptr<Sharing> sharing,
                   std::stop_token process_stop);

    grpc::Status enable(Call&, const v1::EnableRequest&, v1::EnableResponse&) override;
    grpc::Status disable(Call&, const v1::DisableRequest&, v1::DisableResponse&) override;
    grpc::Status open_window(Call&, const v1::OpenWindowRequest&,
                             grpc::ServerWriterInterface<v1::WindowEvent>&) override;
    grpc::Status set_peers(Call&, const v1::SetPeersRequest&, v1::SetPeersResponse&) override;
    grpc::Status inbound(Call&, const v1::InboundRequest&,
                         grpc::ServerWriterInterface<v1::InboundEvent>&) override;
    grpc::Status complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                   v1::CompleteDeliveryResponse&) override;
    grpc::Status complete_recall(Call&, const v1::CompleteRecallRequest&,
                                 v1::CompleteRecallResponse&) override;
    grpc::Status push_audio(Call&, grpc::ServerReaderInterface<v1::AudioReply>&,
                            v1::PushAudioResponse&) override;
    grpc::Status browse(Call&, const v1::BrowseRequest&,
                        grpc::ServerWriterInterface<v1::Discovered>&) override;

  private:
    std::shared_ptr<app::PeerBrowser> browser_;
    std::shared_ptr<Sharing> sharing_;
    std::stop_token process_stop_;
    ClientAnswers answers_;
};

// The check every Peering method makes first: INTERNAL when the call reached it without a
// subject, PERMISSION_DENIED for anyone but the owner; nothing when the owner called.
std::optional<grpc::Status> refuse_unless_owner(const Call& call);

}  // namespace velmarin::services

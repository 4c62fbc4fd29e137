/*
 * Declares the gRPC face of the relay. Methods in the generated style override the base class and
 * are dispatched by it, while the lower-case ones are ordinary members that the constructor binds
 * by method number. Both kinds share one handler and one gate, set at construction and not
 * replaced afterwards.
 */
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "services/gate.hpp"
#include "services/relay.hpp"
#include "velmarin/v1/relay.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Relay service, behind the bearer check with the listener's token
// authority, handing every call to its handler.
class RelayServer final : public v1::Relay::Service {
  public:
    // The handler goes through required and the other two through Gate::checked before any method
    // is bound. Limits may be left out, in which case Gate::checked receives a null pointer.
    RelayServer(std::shared_ptr<Relay> handler, std::shared_ptr<app::TokenAuthority> tokens,
                std::shared_ptr<CallLimits> limits = nullptr);

    // gRPC may run these overrides on several threads at once, and nothing here locks, so the
    // handler must cope with concurrent calls itself.
    grpc::Status Attach(grpc::ServerContext* context, const v1::AttachRequest* request,
                        grpc::ServerWriter<v1::InboundEvent>* stream) override;
    grpc::Status CompleteDelivery(grpc::ServerContext* context,
                                  const v1::CompleteDeliveryRequest* request,
                                  v1::CompleteDeliveryResponse* response) override;
    grpc::Status CompleteRecall(grpc::ServerContext* context,
                                const v1::CompleteRecallRequest* request,
                                v1::CompleteRecallResponse* response) override;
    grpc::Status Deliver(grpc::ServerContext* context, const v1::RelayDeliverRequest* request,
                         v1::DeliverResponse* response) override;
    grpc::Status RequestRecall(grpc::ServerContext* context, const v1::RelayRecallRequest* request,
                               v1::RequestRecallResponse* response) override;
    grpc::Status Unpair(grpc::ServerContext* context, const v1::RelayUnpairRequest* request,
                        v1::UnpairResponse* response) override;
    grpc::Status Ping(grpc::ServerContext* context, const v1::RelayPingRequest* request,
                      v1::PingResponse* response) override;
    grpc::Status GetAudio(grpc::ServerContext* context, const v1::GetAudioRequest* request,
                          grpc::ServerWriter<v1::SealedChunk>* stream) override;
    grpc::Status AudioHeld(grpc::ServerContext* context, const v1::AudioHeldRequest* request,
                           grpc::ServerWriter<v1::HeldTake>* stream) override;
    grpc::Status Directory(grpc::ServerContext* context, const v1::DirectoryRequest* request,
                           grpc::ServerWriter<v1::DirectoryEvent>* stream) override;

    // The methods whose client messages are read raw and parsed here, so a message that does
    // not decode ends the call with its own status instead of passing for the client's end.
    grpc::Status put_audio(grpc::ServerContext* context, grpc::ServerReader<grpc::ByteBuffer>& raw,
                           v1::PutAudioResponse& response);
    // Only the reading side is raw: events to the client are still typed and serialized by gRPC,
    // while each client message arrives as a ByteBuffer.
    grpc::Status offer(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<v1::OfferEvent, grpc::ByteBuffer>& raw);
    grpc::Status join(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw);

  private:
    // Declared ahead of gate_, so it is initialized first and destroyed last; the constructor's
    // initializer list follows the same order.
    std::shared_ptr<Relay> handler_;
    Gate gate_;
};

}  // namespace velmarin::services

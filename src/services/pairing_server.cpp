#include "services/pairing_server.hpp"

#include <utility>

namespace velmarin::services {

PairingServer::PairingServer(std::shared_ptr<Pairing> handler)
    : handler_(required(std::move(handler))), gate_(Gate::unchecked()) {}

grpc::Status PairingServer::Pair(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<v1::PairEvent, v1::PairRequest>* stream) {
    return gate_.pass(context, "/velmarin.v1.Pairing/Pair",
                      [&](Call& call) { return handler_->pair(call, *stream); });
}

}  // namespace velmarin::services

#include "services/pairing_server.hpp"

#include <utility>

#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {
constexpr int kPairMethod = 0;
}  // namespace

PairingServer::PairingServer(std::shared_ptr<Pairing> handler, std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))), gate_(Gate::unchecked(std::move(limits))) {
    MarkMethodStreamed(kPairMethod, raw_stream_handler(this, &PairingServer::pair));
}

grpc::Status PairingServer::pair(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::PairEvent, v1::PairRequest> stream(raw);
    auto status = gate_.pass(
        context, "/velmarin.v1.Pairing/Pair",
        [&](Call& call) { return handler_->pair(call, stream); }, CallLimits::Kind::Stream);
    return stream.failure().value_or(status);
}

}  // namespace velmarin::services

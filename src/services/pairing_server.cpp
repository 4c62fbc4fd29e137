#include "services/pairing_server.hpp"

#include <utility>

#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {

constexpr int kPairMethod = 0;

using Exchange = grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>;

// The exchange under its idle watch: each message the joiner sends starts its time again. An
// answer it does not read counts as silence too, as on a reflection stream.
class WatchedExchange final : public Exchange, public StreamFailure {
  public:
    WatchedExchange(ParsedStream<v1::PairEvent, v1::PairRequest>& stream,
                    IdleWatch::Watched& watched)
        : stream_(stream), watched_(watched) {}

    bool Read(v1::PairRequest* request) override {
        if (!stream_.Read(request)) {
            return false;
        }
        watched_.progressed();
        return true;
    }
    bool NextMessageSize(std::uint32_t* size) override { return stream_.NextMessageSize(size); }
    bool Write(const v1::PairEvent& event, grpc::WriteOptions options) override {
        return stream_.Write(event, options);
    }
    void SendInitialMetadata() override { stream_.SendInitialMetadata(); }

    const std::optional<grpc::Status>& failure() const override { return stream_.failure(); }

  private:
    ParsedStream<v1::PairEvent, v1::PairRequest>& stream_;
    IdleWatch::Watched& watched_;
};

}  // namespace

PairingServer::PairingServer(std::shared_ptr<Pairing> handler, std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      limits_(limits),
      gate_(Gate::unchecked(std::move(limits))) {
    MarkMethodStreamed(kPairMethod, raw_stream_handler(this, &PairingServer::pair));
}

grpc::Status PairingServer::pair(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::PairEvent, v1::PairRequest> stream(raw);
    auto status = gate_.pass(
        context, "/velmarin.v1.Pairing/Pair",
        [&](Call& call) {
            if (!limits_) {
                return handler_->pair(call, stream);
            }
            auto watched = limits_->watch_idle(*context);
            WatchedExchange exchange(stream, watched);
            return handler_->pair(call, exchange);
        },
        CallLimits::Kind::Stream);
    return stream.failure().value_or(status);
}

}  // namespace velmarin::services

/*
 * Takes a Pair call as raw bytes, parses it through ParsedStream and runs the handler inside the
 * gate. With limits set, the exchange must first get a place from PairPlaces and then an idle
 * watch; WatchedExchange wraps the stream and passes the handler's reads on to the watch and its
 * challenge to the place. Without limits the handler works on the parsed stream directly. A parse
 * failure overrides whatever status the handler returned.
 */
#include "services/pairing_server.hpp"

#include <utility>

#include "services/connection_peers.hpp"
#include "services/message_limit.hpp"
#include "services/pairing_service.hpp"

namespace velmarin::services {

namespace {

constexpr int kPairMethod = 0;

using Exchange = grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>;

// The exchange under its idle watch: each message the joiner sends starts its time again. An
// answer it does not read counts as silence too, as on a reflection stream. Its place is firm
// once its joiner has had its challenge for the open window.
class WatchedExchange final : public Exchange, public StreamFailure, public PlacedExchange {
  public:
    WatchedExchange(ParsedStream<v1::PairEvent, v1::PairRequest>& stream,
                    IdleWatch::Watched& watched, PairPlaces::Place& place)
        : stream_(stream), watched_(watched), place_(place) {}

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
    void challenged() override { place_.challenged(); }

  private:
    ParsedStream<v1::PairEvent, v1::PairRequest>& stream_;
    IdleWatch::Watched& watched_;
    PairPlaces::Place& place_;
};

}  // namespace

// places_ is built from the limits_ member, as the parameter has been moved from by then; limits_
// therefore has to stay declared before places_. Without limits there are no places, and pair
// tests limits_ before it touches places_.
PairingServer::PairingServer(std::shared_ptr<Pairing> handler, std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      limits_(std::move(limits)),
      places_(limits_ ? std::make_unique<PairPlaces>(
                            PairPlaces::Sizes{.in_all = limits_->sizes().token_free_streams,
                                              .per_address = PairPlaces::kPerAddress})
                      : nullptr),
      gate_(Gate::unchecked()) {
    MarkMethodStreamed(kPairMethod, raw_stream_handler(this, &PairingServer::pair));
}

grpc::Status PairingServer::pair(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::PairEvent, v1::PairRequest> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Pairing/Pair", [&](Call& call) {
        if (!limits_) {
            return handler_->pair(call, stream);
        }
        // The place, the watch and the exchange live in this lambda and go in reverse order, so
        // the references in WatchedExchange hold for the whole handler call. TryCancel is how
        // PairPlaces can end this call, since the handler may be blocked in a read.
        auto place = places_->arrive(remote_address(ConnectionPeers::resolve(context->peer())),
                                     [context] { context->TryCancel(); });
        if (!place) {
            limits_->refusals().note(RefusalLog::Cause::WithoutToken);
            return place.error();
        }
        auto watched = limits_->watch_idle(*context);
        WatchedExchange exchange(stream, watched, *place);
        return handler_->pair(call, exchange);
    });
    return stream.failure().value_or(status);
}

}  // namespace velmarin::services

#include "services/client_answers.hpp"

#include <stdexcept>
#include <utility>

#include "services/call_stop.hpp"
#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {

// Both the client's upload and the server's stop leave the take cut short.
grpc::Status upload_broke() {
    return {grpc::StatusCode::CANCELLED, "the upload was cancelled"};
}

}  // namespace

ClientAnswers::ClientAnswers(std::shared_ptr<PeerHub> hub, std::stop_token process_stop)
    : hub_(std::move(hub)), process_stop_(std::move(process_stop)) {
    if (!hub_) {
        throw std::invalid_argument("the client's answers need the peer hub");
    }
}

grpc::Status ClientAnswers::inbound(Call& call,
                                    grpc::ServerWriterInterface<v1::InboundEvent>& stream) {
    CallOrServerStop stop(call.context, process_stop_);
    auto events = hub_->attach_inbound();
    // The headers tell the client that forwarded calls now reach it.
    stream.SendInitialMetadata();
    while (auto event = events.next(stop.token())) {
        if (!stream.Write(*event)) {
            break;
        }
    }
    // Leaving ends the stream in the hub: whatever went out on it unanswered is answered now.
    return grpc::Status::OK;
}

grpc::Status ClientAnswers::complete_delivery(const v1::CompleteDeliveryRequest& request) {
    hub_->complete(request.call_id(),
                   PeerAnswer{.outcome = request.stored(), .refused = request.refused()});
    return grpc::Status::OK;
}

grpc::Status ClientAnswers::complete_recall(const v1::CompleteRecallRequest& request) {
    hub_->complete(request.call_id(),
                   PeerAnswer{.outcome = request.returned_now(), .refused = request.refused()});
    return grpc::Status::OK;
}

// Every message names its own call; the stream ends at a refusal, at an empty closing message,
// when no FetchAudio waits under the id, or when the peer has gone.
grpc::Status ClientAnswers::push_audio(Call& call,
                                       grpc::ServerReaderInterface<v1::AudioReply>& stream) {
    CallOrServerStop stop(call.context, process_stop_);
    std::optional<std::string> remembered;
    v1::AudioReply message;
    while (stream.Read(&message)) {
        remembered = message.call_id();
        auto route = hub_->audio_route(*remembered);
        if (!route) {
            break;
        }
        if (!message.refused().empty()) {
            (void)route->send(grpc::Status(grpc::StatusCode::NOT_FOUND, message.refused()),
                              stop.token());
            hub_->end_audio(*remembered);
            break;
        }
        if (message.data().empty() && message.total_bytes() == 0) {
            hub_->end_audio(*remembered);
            break;
        }
        v1::AudioChunkOut chunk;
        chunk.set_data(std::move(*message.mutable_data()));
        chunk.set_total_bytes(message.total_bytes());
        chunk.set_format(message.format());
        chunk.set_sample_rate(message.sample_rate());
        if (!route->send(std::move(chunk), stop.token())) {
            break;
        }
    }
    // A stream that broke, a message that did not decode, or a stop must not pass for the end of
    // the take: the peer would keep a cut-off take as a whole one.
    const auto broken = broken_message(stream);
    const bool broke = broken || call.context.IsCancelled() || stop.token().stop_requested();
    if (remembered) {
        if (broke) {
            hub_->fail_audio(*remembered, not_open_to_documents());
        } else {
            hub_->end_audio(*remembered);
        }
    }
    if (broken) {
        return *broken;
    }
    if (broke) {
        return upload_broke();
    }
    return grpc::Status::OK;
}

}  // namespace velmarin::services

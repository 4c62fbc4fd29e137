/*
 * Passes a paired workstation's calls to the peer hub and turns the hub's answers into responses.
 * Each operation first settles who is calling, then checks the fields it needs, and only then
 * builds an event and waits on the hub. Waiting calls use a stop token tied to both the call and
 * the server, so either can end the wait. Ping is answered from the hub's identity without an
 * event.
 */
#include "services/handoff_service.hpp"

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/log.hpp"
#include "domain/utf8.hpp"
#include "services/call_stop.hpp"

namespace velmarin::services {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_grpc::handoff";

// White space alone counts as missing, so an id of three spaces is refused like an empty one.
bool blank(std::string_view text) {
    return domain::trim_white_space(text).empty();
}

// Only a paired workstation, as the peer credentials named it.
std::expected<domain::PeerId, grpc::Status> calling_peer(const Call& call) {
    // A call without a caller ends with the status from require_caller; a caller of another kind
    // than Peer gets PERMISSION_DENIED below.
    auto subject = require_caller(call);
    if (!subject) {
        return std::unexpected(subject.error());
    }
    if (subject->kind() != domain::Subject::Kind::Peer) {
        return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                            "only a paired workstation exchanges documents"));
    }
    return subject->peer_id();
}

// The client's refusal reaches the peer in the client's own words, whatever else it answered.
std::expected<PeerAnswer, grpc::Status> taken(std::expected<PeerAnswer, grpc::Status> answer) {
    // A refusal outweighs the outcome: an answer with refused "no room" becomes
    // FAILED_PRECONDITION "no room", even if its outcome is set. An error from the hub itself
    // skips this test and passes through.
    if (answer && !answer->refused.empty()) {
        return std::unexpected(
            grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, answer->refused));
    }
    return answer;
}

}  // namespace

HandoffService::HandoffService(std::shared_ptr<PeerHub> hub, std::stop_token process_stop)
    : hub_(std::move(hub)), process_stop_(std::move(process_stop)) {
    if (!hub_) {
        throw std::invalid_argument("the Handoff service needs the peer hub");
    }
}

// The peer id comes from the checked credentials, never from the request, so a peer cannot speak
// for another. Call ids come from the one hub that also takes the event.
v1::InboundEvent HandoffService::forwarded(const domain::PeerId& caller) {
    v1::InboundEvent event;
    event.set_call_id(hub_->next_call_id());
    event.set_peer_id(caller.text());
    return event;
}

grpc::Status HandoffService::deliver(Call& call, const v1::DeliverRequest& request,
                                     v1::DeliverResponse& response) {
    const auto caller = calling_peer(call);
    if (!caller) {
        return caller.error();
    }
    if (blank(request.report_id())) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "a delivery names its document"};
    }
    // Built after the checks, so a refused request uses up no call id.
    auto event = forwarded(*caller);
    *event.mutable_deliver() = request;
    // Must live until the hub call returns, since the hub waits on its token.
    CallOrServerStop stop(call.context, process_stop_);
    const auto answer = taken(hub_->call(std::move(event), stop.token()));
    if (!answer) {
        return answer.error();
    }
    response.set_stored(answer->outcome);
    return grpc::Status::OK;
}

grpc::Status HandoffService::fetch_audio(Call& call, const v1::FetchAudioRequest& request,
                                         grpc::ServerWriterInterface<v1::AudioChunkOut>& stream) {
    const auto caller = calling_peer(call);
    if (!caller) {
        return caller.error();
    }
    if (blank(request.report_id()) || blank(request.take_id())) {
        return {grpc::StatusCode::INVALID_ARGUMENT,
                "a request for audio names the document and the take it belongs to"};
    }
    auto event = forwarded(*caller);
    *event.mutable_fetch_audio() = request;
    // Declared before the audio, so it is destroyed after it and its token serves each wait in the
    // loop.
    CallOrServerStop stop(call.context, process_stop_);
    auto audio = hub_->open_audio(std::move(event), stop.token());
    if (!audio) {
        return audio.error();
    }
    // The loop has two ways out: a status from the hub, which becomes the call's own, or a failed
    // write.
    while (true) {
        auto item = audio->next(stop.token());
        if (auto* status = std::get_if<grpc::Status>(&item)) {
            return *status;
        }
        // A failed write means the stream is closed and the peer can take no more chunks, so the
        // call just ends.
        if (!stream.Write(std::get<v1::AudioChunkOut>(item))) {
            return grpc::Status::OK;
        }
    }
}

grpc::Status HandoffService::request_recall(Call& call, const v1::RequestRecallRequest& request,
                                            v1::RequestRecallResponse& response) {
    const auto caller = calling_peer(call);
    if (!caller) {
        return caller.error();
    }
    auto event = forwarded(*caller);
    *event.mutable_recall() = request;
    CallOrServerStop stop(call.context, process_stop_);
    const auto answer = taken(hub_->call(std::move(event), stop.token()));
    if (!answer) {
        return answer.error();
    }
    // The answer has one outcome field for both kinds of call: deliver reports it as stored, a
    // recall as returned now.
    response.set_returned_now(answer->outcome);
    return grpc::Status::OK;
}

// The peer list stays as it is: only the client changes it, with SetPeers.
grpc::Status HandoffService::unpair(Call& call, const v1::UnpairRequest&, v1::UnpairResponse&) {
    const auto caller = calling_peer(call);
    if (!caller) {
        return caller.error();
    }
    CallOrServerStop stop(call.context, process_stop_);
    // The log line follows this call, so it appears only once the hub has returned.
    hub_->peer_left(caller->text(), stop.token());
    log::info(kTarget, "a paired workstation left", {{"peer", caller->text()}});
    return grpc::Status::OK;
}

grpc::Status HandoffService::ping(Call& call, const v1::PingRequest&, v1::PingResponse& response) {
    const auto caller = calling_peer(call);
    if (!caller) {
        return caller.error();
    }
    // The identity may be absent; the ping still succeeds then, just without a name.
    const auto identity = hub_->identity();
    response.set_name(identity ? identity->name : "");
    return grpc::Status::OK;
}

}  // namespace velmarin::services

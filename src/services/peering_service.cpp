/*
 * Serves the Peering operations for the owner of the server. Each operation wraps its work in
 * owner_only, which runs refuse_unless_owner first and calls the work only when nothing was
 * refused. The work then goes to one of three places: sharing_ for the sharing controls, answers_
 * for inbound calls and their completions, or browser_ for watching the network. answers_ is built
 * on the hub of sharing_, so both work with the same one.
 */
#include "services/peering_service.hpp"

#include <utility>

#include "services/call_stop.hpp"
#include "services/discovered.hpp"

namespace velmarin::services {

// An empty result means the call may go on, so a caller must return any status it finds here. The
// missing subject is handled first because kind() can only be read from a subject that exists.
std::optional<grpc::Status> refuse_unless_owner(const Call& call) {
    const auto subject = require_caller(call);
    if (!subject) {
        return subject.error();
    }
    if (subject->kind() != domain::Subject::Kind::Owner) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "only the workstation that started this server drives its sharing");
    }
    return std::nullopt;
}

namespace {

// The owner's call goes on to what serves it; everyone else is refused first.
template <class Serve>
grpc::Status owner_only(const Call& call, Serve&& serve) {
    if (auto refusal = refuse_unless_owner(call)) {
        return *refusal;
    }
    return std::forward<Serve>(serve)();
}

}  // namespace

// The members are initialized in the order the header declares them, and this list depends on it.
// sharing_ must be set before its hub() is read, since the parameter has been moved from by then,
// and must not be null. process_stop is copied into process_stop_ before answers_ takes it by
// move; swapping those two members would leave process_stop_ with an emptied token.
PeeringService::PeeringService(std::shared_ptr<app::PeerBrowser> browser,
                               std::shared_ptr<Sharing> sharing, std::stop_token process_stop)
    : browser_(std::move(browser)),
      sharing_(std::move(sharing)),
      process_stop_(process_stop),
      answers_(sharing_->hub(), std::move(process_stop)) {}

grpc::Status PeeringService::enable(Call& call, const v1::EnableRequest& request,
                                    v1::EnableResponse& response) {
    return owner_only(call, [&] { return sharing_->enable(request, response); });
}

grpc::Status PeeringService::disable(Call& call, const v1::DisableRequest&, v1::DisableResponse&) {
    return owner_only(call, [&] { return sharing_->disable(); });
}

grpc::Status PeeringService::open_window(Call& call, const v1::OpenWindowRequest& request,
                                         grpc::ServerWriterInterface<v1::WindowEvent>& stream) {
    return owner_only(call, [&] { return sharing_->open_window(call, request, stream); });
}

grpc::Status PeeringService::set_peers(Call& call, const v1::SetPeersRequest& request,
                                       v1::SetPeersResponse&) {
    return owner_only(call, [&] { return sharing_->set_peers(request); });
}

grpc::Status PeeringService::inbound(Call& call, const v1::InboundRequest&,
                                     grpc::ServerWriterInterface<v1::InboundEvent>& stream) {
    return owner_only(call, [&] { return answers_.inbound(call, stream); });
}

grpc::Status PeeringService::complete_delivery(Call& call,
                                               const v1::CompleteDeliveryRequest& request,
                                               v1::CompleteDeliveryResponse&) {
    return owner_only(call, [&] { return answers_.complete_delivery(request); });
}

grpc::Status PeeringService::complete_recall(Call& call, const v1::CompleteRecallRequest& request,
                                             v1::CompleteRecallResponse&) {
    return owner_only(call, [&] { return answers_.complete_recall(request); });
}

grpc::Status PeeringService::push_audio(Call& call,
                                        grpc::ServerReaderInterface<v1::AudioReply>& stream,
                                        v1::PushAudioResponse&) {
    return owner_only(call, [&] { return answers_.push_audio(call, stream); });
}

// The watch lives exactly as long as the call: a client that cancels or goes away, or the server
// stopping, ends it at once, with its stack and thread, not at the next change on the network.
grpc::Status PeeringService::browse(Call& call, const v1::BrowseRequest&,
                                    grpc::ServerWriterInterface<v1::Discovered>& stream) {
    // The return type is spelled out because the braced status below gives the lambda nothing to
    // deduce it from.
    return owner_only(call, [&]() -> grpc::Status {
        auto watch = browser_->browse();
        if (!watch) {
            return {grpc::StatusCode::UNAVAILABLE,
                    "the network could not be watched: " + watch.error()};
        }
        CallStop stop(call.context);
        // If the server is already stopping, the callback runs right here and the loop starts with
        // a stop requested. It is declared after stop so that it is destroyed first: its
        // destructor unregisters it and waits for a run on another thread, so the callback cannot
        // touch a destroyed stop.
        std::stop_callback server_stops(process_stop_, [&stop] { stop.request_stop(); });
        while (auto peer = (*watch)->next(stop.token())) {
            // A false Write means the stream can take no more messages, so waiting for further
            // peers would be pointless. Both ways out of the loop answer OK.
            if (!stream.Write(discovered_message(*peer))) {
                break;
            }
        }
        return grpc::Status::OK;
    });
}

}  // namespace velmarin::services

/*
 * Turns this workstation's sharing on and off, runs the stream of a pairing window and replaces
 * the peer list. Enabling checks the request, opens the listener and only then stores an identity
 * in the hub, which the announcements are made from. A window needs sharing to be on already; its
 * signals are turned into wire events and written until a close, a failed write, the deadline or a
 * stop ends the loop. The constructor insists on all four shared parts, so the methods use them
 * without checking.
 */
#include "services/sharing.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "domain/log.hpp"
#include "domain/utf8.hpp"
#include "services/call_stop.hpp"
#include "services/field_length.hpp"

namespace velmarin::services {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_grpc::peering";
// Upper bound on the time to live a client may ask for; open_window cuts longer requests down to
// it instead of refusing them.
constexpr std::uint32_t kLongestWindowSeconds = 600;

bool blank(std::string_view text) {
    // A text of white space alone counts as missing, just like an empty one.
    return domain::trim_white_space(text).empty();
}

grpc::Status refuse(grpc::StatusCode code, std::string_view text) {
    return grpc::Status(code, std::string(text));
}

v1::WindowEvent window_event(const app::WindowSignal& signal) {
    v1::WindowEvent event;
    // The last branch takes the one kind not named before it and reads its reason, so a new kind
    // of signal without a `reason` member stops the build here instead of going out as a close.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, app::WindowSignal::Opened>) {
                // Calling the mutable accessor marks the field as present though nothing is put in
                // it; without the call the event would say nothing of the opening.
                event.mutable_opened();
            } else if constexpr (std::is_same_v<S, app::WindowSignal::AttemptFailed>) {
                event.mutable_attempt_failed()->set_attempts_used(s.used);
                event.mutable_attempt_failed()->set_attempts_left(s.left);
            } else if constexpr (std::is_same_v<S, app::WindowSignal::Paired>) {
                auto& paired = *event.mutable_paired();
                paired.set_peer_id(s.peer.peer_id);
                paired.set_name(s.peer.name);
                paired.set_hostname(s.peer.hostname);
                paired.set_address(s.peer.address);
                paired.set_peer_port(s.peer.peer_port);
                paired.set_cert_pem(s.peer.cert_pem);
                paired.set_cert_pin(std::string(s.peer.cert_pin.begin(), s.peer.cert_pin.end()));
                // From here on the event carries both tokens and the envelope key in plain form,
                // so it must not be logged as a whole.
                paired.set_outbound_token(s.peer.outbound_token.expose());
                paired.set_inbound_token(s.peer.inbound_token.expose());
                paired.set_envelope_key(s.peer.envelope_key.expose());
            } else {
                event.mutable_closed()->set_reason(std::string(app::to_string(s.reason)));
            }
        },
        signal.kind);
    return event;
}

}  // namespace

Sharing::Sharing(Parts parts, std::stop_token process_stop)
    : parts_(std::move(parts)), process_stop_(std::move(process_stop)) {
    // A missing part is a mistake in how the server was put together, so construction fails
    // instead of some later call meeting a null pointer.
    if (!parts_.hub || !parts_.listener || !parts_.crypto || !parts_.host) {
        throw std::invalid_argument("sharing needs the peer hub, the listener, crypto and host");
    }
}

grpc::Status Sharing::enable(const v1::EnableRequest& request, v1::EnableResponse& response) {
    if (blank(request.cert_pem()) || blank(request.key_pem())) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "sharing needs the certificate and key this workstation answers on");
    }
    if (blank(request.self_peer_id())) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "sharing needs the identifier this workstation names itself by");
    }
    // Kept while sharing is on and told to every joiner.
    if (auto refused =
            oversized({{.name = "self_peer_id", .value = request.self_peer_id()},
                       {.name = "name", .value = request.name()},
                       {.name = "cert_pem", .value = request.cert_pem(), .longest = kLongestPem},
                       {.name = "key_pem", .value = request.key_pem(), .longest = kLongestPem}})) {
        return *refused;
    }
    // The port travels as 32 bits; one that no socket can have is refused, never cut short.
    if (request.port() > 65535) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                      "port " + std::to_string(request.port()) +
                          " could not be opened: there is no such port");
    }
    const auto pin = parts_.crypto->certificate_pin(request.cert_pem());
    // The cast loses nothing, as ports above 65535 were refused before. The port the listener
    // reports back, not the requested one, is what the hub, the announcement and the response get.
    auto bound = parts_.listener->open(request.cert_pem(), request.key_pem(),
                                       static_cast<std::uint16_t>(request.port()));
    if (!bound) {
        // Returning before set_identity leaves whatever identity the hub held as it was.
        return refuse(grpc::StatusCode::FAILED_PRECONDITION, bound.error());
    }
    const std::string host_name = parts_.host->host_name();
    auto& hub = *parts_.hub;
    hub.set_identity(SharingIdentity{
        .self_peer_id = request.self_peer_id(),
        .name = request.name(),
        .cert_pem = request.cert_pem(),
        .hostname = host_name,
        .pin = pin,
        .port = *bound,
    });
    // Read back from the hub, so the announcement is skipped if no identity is held by now. A
    // failed announcement is only logged: the listener is already open and the call still
    // succeeds.
    if (const auto identity = hub.identity()) {
        auto announced =
            hub.announcement().announce(identity->name, identity->hostname, identity->port, "");
        if (!announced) {
            log::warn(kTarget, "this workstation could not announce itself",
                      {{"error", announced.error()}});
        }
    }
    log::info(kTarget, "sharing is on", {{"port", std::to_string(*bound)}});

    response.set_bound_port(*bound);
    for (auto& address : parts_.host->lan_addresses()) {
        response.add_addresses(std::move(address));
    }
    response.set_hostname(host_name);
    return grpc::Status::OK;
}

grpc::Status Sharing::disable() {
    // The reverse of enable: the port closes before the hub stops sharing, so it is not left open
    // for a hub that is already off.
    parts_.listener->close();
    parts_.hub->disable();
    log::info(kTarget, "sharing is off");
    return grpc::Status::OK;
}

grpc::Status Sharing::open_window(Call& call, const v1::OpenWindowRequest& request,
                                  grpc::ServerWriterInterface<v1::WindowEvent>& stream) {
    auto& hub = *parts_.hub;
    if (!hub.sharing()) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                      "sharing has to be on before a window can be opened");
    }
    if (blank(request.code()) || blank(request.window_id())) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "a window needs a code and an identifier");
    }
    if (auto refused = oversized({{.name = "code", .value = request.code()},
                                  {.name = "window_id", .value = request.window_id()}})) {
        return *refused;
    }
    if (const auto identity = hub.identity()) {
        // A failure here only means the window id is not announced; pairing still works.
        (void)hub.announcement().announce(identity->name, identity->hostname, identity->port,
                                          request.window_id());
    }
    // A request for 0 seconds becomes 1 and one for 3600 becomes 600, so the stream has an end
    // whatever the client sends.
    const std::chrono::seconds time_to_live(
        std::clamp<std::uint32_t>(request.ttl_seconds(), 1, kLongestWindowSeconds));

    CallStop stop(call.context);
    // Runs at once if the server is already stopping. It refers to `stop` and so has to be
    // declared after it: it is then destroyed first, and its destructor waits for a callback
    // running on another thread.
    std::stop_callback server_stops(process_stop_, [&stop] { stop.request_stop(); });
    // A fixed point in time, so signals do not prolong the wait: with 120 seconds to live, an
    // attempt that fails after 100 leaves 20 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + time_to_live;
    auto opened = hub.window().open(domain::Sensitive(request.code()), request.window_id(),
                                    time_to_live, request.max_attempts());

    while (auto signal = opened.signals.receive_until(deadline, stop.token())) {
        if (const auto* paired = std::get_if<app::WindowSignal::Paired>(&signal->kind)) {
            // Admitted before the client hears of it, so the new peer can call at once.
            hub.peers().add(app::KnownPeer{
                .peer_id = domain::PeerId(paired->peer.peer_id),
                .inbound_token = paired->peer.inbound_token,
                .name = paired->peer.name,
            });
        }
        // A failed write means the stream is broken. Leaving the loop, not the method, lets the
        // window still be closed below.
        if (!stream.Write(window_event(*signal))) {
            break;
        }
        if (std::holds_alternative<app::WindowSignal::Closed>(signal->kind)) {
            break;
        }
    }

    // Only this call's own window is closed; a newer one that replaced it stays open, and its
    // id stays announced.
    hub.window().close(opened.ticket, app::CloseReason::Expired);
    if (!hub.window().current_id()) {
        (void)hub.announcement().clear_window_id();
    }
    return grpc::Status::OK;
}

grpc::Status Sharing::set_peers(const v1::SetPeersRequest& request) {
    std::vector<app::KnownPeer> peers;
    for (const auto& peer : request.peers()) {
        // Kept until the next list; the whole list is refused rather than kept in part.
        if (auto refused = oversized({{.name = "peer_id", .value = peer.peer_id()},
                                      {.name = "inbound_token", .value = peer.inbound_token()},
                                      {.name = "name", .value = peer.name()}})) {
            return *refused;
        }
        // An entry without an identifier or a token is left out, not refused: of three entries
        // with one lacking its token, two are kept and the call succeeds.
        if (!peer.peer_id().empty() && !peer.inbound_token().empty()) {
            peers.push_back(app::KnownPeer{
                .peer_id = domain::PeerId(peer.peer_id()),
                .inbound_token = domain::Sensitive(peer.inbound_token()),
                .name = peer.name(),
            });
        }
    }
    auto& known = parts_.hub->peers();
    // The new list takes the place of the old one as a whole, so an empty request clears it. Peers
    // that open_window added go too unless the client sends them along.
    known.replace(std::move(peers));
    log::info(kTarget, "the peer list was replaced", {{"peers", std::to_string(known.count())}});
    return grpc::Status::OK;
}

}  // namespace velmarin::services

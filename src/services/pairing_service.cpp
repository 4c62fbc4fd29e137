/*
 * Runs the host's half of a pairing as one straight function in which reads and writes alternate,
 * so the position in the code is the state of the exchange. The joiner's hello and a fresh nonce
 * go into a transcript, against which the pairing window judges the joiner's proof. After that
 * each side gives the other a token and a key half. The pairing takes effect only with
 * report_paired at the end; a return before it reports no peer.
 */
#include "services/pairing_service.hpp"

#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/log.hpp"
#include "domain/utf8.hpp"
#include "services/connection_peers.hpp"
#include "services/field_length.hpp"
#include "services/message_limit.hpp"
#include "services/pair_places.hpp"

namespace velmarin::services {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_grpc::pairing";
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kKeyHalfBytes = 32;

using Stream = grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>;

grpc::Status refuse(grpc::StatusCode code, std::string_view text) {
    return grpc::Status(code, std::string(text));
}

// Text made of white space alone counts as missing, so a token of three spaces is refused like an
// empty one.
bool blank(std::string_view text) {
    return domain::trim_white_space(text).empty();
}

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Shared by three exits: no window at the hello, none when the proof is checked, and none when the
// pairing is reported. The joiner gets the same answer whenever the window goes.
const grpc::Status kNotOffering(grpc::StatusCode::FAILED_PRECONDITION,
                                "this workstation is not offering to pair right now");
const grpc::Status kStoppedPartWay(grpc::StatusCode::ABORTED,
                                   "the exchange stopped part way through");
const grpc::Status kWentAway(grpc::StatusCode::CANCELLED, "the other workstation went away");

// The next message, or how the exchange ends when there is none: the receive error's own status
// when a message did not decode, the transport's cancellation when the joiner's stream broke,
// otherwise the text of `ended`.
std::expected<v1::PairRequest, grpc::Status> next(Call& call, Stream& stream,
                                                  const grpc::Status& ended) {
    v1::PairRequest request;
    if (stream.Read(&request)) {
        return request;
    }
    // Asked first, because a message that did not decode also makes Read return false; a later
    // check would hide that cause behind a reset or `ended`.
    if (auto broken = broken_message(stream)) {
        return std::unexpected(*broken);
    }
    if (call.context.IsCancelled()) {
        return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "the stream was reset"));
    }
    return std::unexpected(ended);
}

}  // namespace

PairingService::PairingService(std::shared_ptr<PeerHub> hub,
                               std::shared_ptr<app::PairingCrypto> crypto)
    : hub_(std::move(hub)), crypto_(std::move(crypto)) {
    if (!hub_ || !crypto_) {
        throw std::invalid_argument("the Pair exchange needs the peer hub and the pairing crypto");
    }
}

grpc::Status PairingService::pair(Call& call, Stream& stream) {
    // A copy taken once, so the pin in the transcript and the name, id and port sent after
    // acceptance belong to one identity, even if sharing is switched off or changed meanwhile.
    const auto identity = hub_->identity();
    if (!identity) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION, "this workstation is not sharing");
    }
    const std::string address = remote_address(ConnectionPeers::resolve(call.context.peer()));

    auto first = next(call, stream, kStoppedPartWay);
    if (!first) {
        return first.error();
    }
    if (first->step_case() != v1::PairRequest::kHello) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT, "the exchange starts with a hello");
    }
    // Moved out of the first message because its fields are needed to the end: in the transcript,
    // and again in the pairing that is reported.
    const v1::PairHello hello = std::move(*first->mutable_hello());
    if (blank(hello.cert_pem())) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "a machine pairing must offer the certificate it will answer on");
    }
    // What a joiner says about itself is handed to this workstation's client, and its name kept
    // in the list of who may call, for as long as sharing is on.
    if (auto refused =
            oversized({{.name = "window_id", .value = hello.window_id()},
                       {.name = "client_nonce", .value = hello.client_nonce()},
                       {.name = "name", .value = hello.name()},
                       {.name = "hostname", .value = hello.hostname()},
                       {.name = "cert_pem", .value = hello.cert_pem(), .longest = kLongestPem}})) {
        return *refused;
    }
    // Looked up after the hello has been checked, so a malformed hello is INVALID_ARGUMENT with or
    // without a window. The id is a snapshot: the window may still close before the proof comes,
    // which check_proof answers with NotOffering.
    const auto open_window = hub_->window().current_id();
    if (!open_window) {
        return kNotOffering;
    }

    // Drawn anew for each exchange and part of the transcript, which ties the proof to this one
    // challenge.
    const auto server_nonce = crypto_->pair_nonce(kNonceBytes);
    v1::PairEvent challenge;
    challenge.mutable_challenge()->set_server_nonce(text(server_nonce));
    // A hello naming another window is answered all the same, as the window is compared with the
    // proof; but only a joiner of the open window holds its place while its code is typed.
    if (hello.window_id() == *open_window) {
        // Noted before the write, so the place is already firm by the time the joiner can see the
        // challenge.
        note_challenged(stream);
    }
    if (!stream.Write(challenge)) {
        return kWentAway;
    }

    auto second = next(call, stream, kStoppedPartWay);
    if (!second) {
        return second.error();
    }
    if (second->step_case() != v1::PairRequest::kProof) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT, "a challenge is answered by a proof");
    }
    // Built from what this side holds or received. The joiner's pin is computed from the
    // certificate it sent, not taken from a claim, and the same pin is stored with the peer below.
    const app::PairingTranscript transcript{
        .window_id = hello.window_id(),
        .client_nonce = {hello.client_nonce().begin(), hello.client_nonce().end()},
        .server_nonce = server_nonce,
        .host_pin = identity->pin,
        .joiner_pin = crypto_->certificate_pin(hello.cert_pem()),
    };
    const auto check = hub_->window().check_proof(hello.window_id(), transcript,
                                                  bytes(second->proof().proof()), address);
    if (const auto* wrong = std::get_if<app::ProofCheck::WrongCode>(&check.result)) {
        // The count in `left` goes to the log only; the joiner learns just that its code was not
        // accepted.
        log::warn(kTarget, "a pairing attempt offered the wrong code",
                  {{"left", std::to_string(wrong->left)}});
        return refuse(grpc::StatusCode::PERMISSION_DENIED, "that code was not accepted");
    }
    if (const auto* spent = std::get_if<app::ProofCheck::Spent>(&check.result)) {
        return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      spent->network ? "too many wrong pairing codes came from your network "
                                       "lately; try again in a few minutes"
                                     : "too many wrong pairing codes came from your address "
                                       "lately; try again in a few minutes");
    }
    if (std::holds_alternative<app::ProofCheck::NotOffering>(check.result)) {
        return kNotOffering;
    }
    if (std::holds_alternative<app::ProofCheck::OtherWindow>(check.result)) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                      "that code was read out for another workstation");
    }
    // Relies on the four branches above having returned for the other outcomes. A new alternative
    // in the variant without a branch of its own would make std::get throw std::bad_variant_access
    // here.
    const auto& accepted = std::get<app::ProofCheck::Accepted>(check.result);

    // One of two halves: envelope_key below mixes it with the joiner's half and both nonces, so
    // neither side chooses the key alone.
    const auto host_half = crypto_->pair_nonce(kKeyHalfBytes);
    // The token the joiner will present to this workstation. The one this workstation presents to
    // the joiner comes back in the confirm and becomes outbound_token.
    const domain::Sensitive inbound = crypto_->mint_peer_token();
    {
        // The block ends the life of this message, which holds the exposed token and the key half,
        // before the wait for the confirm.
        v1::PairEvent event;
        auto& step = *event.mutable_accepted();
        step.set_proof(text(accepted.host_proof));
        step.set_token(inbound.expose());
        step.set_key_half(text(host_half));
        step.set_peer_id(identity->self_peer_id);
        step.set_name(identity->name);
        step.set_hostname(identity->hostname);
        step.set_peer_port(identity->port);
        if (!stream.Write(event)) {
            return kWentAway;
        }
    }

    auto third = next(call, stream, kStoppedPartWay);
    if (!third) {
        return third.error();
    }
    // A wrong step here is ABORTED, unlike the INVALID_ARGUMENT of the two earlier steps, since
    // the proof had already been accepted.
    if (third->step_case() != v1::PairRequest::kConfirm) {
        return refuse(grpc::StatusCode::ABORTED, "the other workstation did not confirm");
    }
    const v1::PairConfirm& confirm = third->confirm();
    if (blank(confirm.peer_id()) || blank(confirm.token())) {
        return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "a machine pairing must name itself and offer a credential");
    }
    if (auto refused = oversized({{.name = "peer_id", .value = confirm.peer_id()},
                                  {.name = "token", .value = confirm.token()},
                                  {.name = "key_half", .value = confirm.key_half()}})) {
        return *refused;
    }

    // The nonce and pin are read back from the transcript, so what is stored is what the proof was
    // checked against.
    app::PeerPaired paired{
        .peer_id = confirm.peer_id(),
        .name = hello.name(),
        .hostname = hello.hostname(),
        .address = address,
        .peer_port = hello.peer_port(),
        .cert_pem = hello.cert_pem(),
        .cert_pin = transcript.joiner_pin,
        .outbound_token = domain::Sensitive(confirm.token()),
        .inbound_token = inbound,
        .envelope_key = crypto_->envelope_key(bytes(confirm.key_half()), host_half,
                                              transcript.client_nonce, server_nonce),
    };
    // Reported, and the window closed, only when the window that accepted the proof is still
    // open and its opener listens; otherwise the joiner must not take the pairing as made.
    if (!hub_->window().report_paired(accepted.window, std::move(paired))) {
        return kNotOffering;
    }
    // Only the peer id is logged; the tokens and the key stay out.
    log::info(kTarget, "paired with another workstation", {{"peer", confirm.peer_id()}});
    return grpc::Status::OK;
}

}  // namespace velmarin::services

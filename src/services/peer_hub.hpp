#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <grpcpp/support/status.h>

#include "app/port/paired_peers.hpp"
#include "app/port/pairing_window.hpp"
#include "app/port/peer_discovery.hpp"
#include "app/sync/channel.hpp"
#include "app/sync/named_lock.hpp"
#include "app/sync/one_shot.hpp"
#include "services/call_limits.hpp"
#include "velmarin/v1/peering.pb.h"

namespace velmarin::services {

// What this workstation answers as while sharing is on.
struct SharingIdentity {
    std::string self_peer_id;
    std::string name;
    std::string cert_pem;
    std::string hostname;
    app::CertificatePin pin{};
    std::uint16_t port = 0;
};

// The client's answer to one forwarded delivery or recall: whether it stored the document (or
// handed it straight back), and its refusal; an empty `refused` means the call was taken.
struct PeerAnswer {
    bool outcome = false;
    std::string refused;
};

// What the client puts on a FetchAudio's route: a chunk of the take, or the status that ends the
// stream.
using AudioItem = std::variant<v1::AudioChunkOut, grpc::Status>;

// The forwarded call could not reach the client, or sharing went off while it waited.
grpc::Status not_open_to_documents();

class PeerHub;

// The peer's side of one forwarded FetchAudio: what the client pushes on its route, in order.
// Each item has to come within the answer time of the one before (the first, of queuing), or the
// route is removed and the stream ends. Dropping it removes the route too, so a peer that goes
// away leaves nothing behind.
class AudioStream {
  public:
    AudioStream(AudioStream&& other) noexcept;
    AudioStream& operator=(AudioStream&&) = delete;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;
    ~AudioStream();

    // The next chunk, or the status the stream ends with: OK once the client ended the take,
    // NOT_FOUND with the client's refusal, DEADLINE_EXCEEDED when it went quiet, UNAVAILABLE when
    // its upload broke or sharing went off, and also when `stop` is requested.
    std::variant<v1::AudioChunkOut, grpc::Status> next(std::stop_token stop = {});

  private:
    friend class PeerHub;
    struct Fault;
    AudioStream(PeerHub& hub, std::string call_id, app::ChannelReceiver<AudioItem> items,
                std::shared_ptr<Fault> fault);

    PeerHub* hub_;
    std::string call_id_;
    app::ChannelReceiver<AudioItem> items_;
    std::shared_ptr<Fault> fault_;
    std::chrono::steady_clock::time_point deadline_;
    // Its peer's place among the calls waiting on the client, for as long as the stream lives.
    CallLimits::Held waiting_;
};

// This workstation's client's end of one Inbound stream. Its end (dropping it) is the stream's
// end: every call forwarded on it that has no answer yet, and every FetchAudio on it whose take
// the client has not begun to push, is answered UNAVAILABLE at once rather than at its answer
// time, since no answer can come through a stream that is gone.
class InboundInbox {
  public:
    InboundInbox(InboundInbox&& other) noexcept;
    InboundInbox& operator=(InboundInbox&&) = delete;
    InboundInbox(const InboundInbox&) = delete;
    InboundInbox& operator=(const InboundInbox&) = delete;
    ~InboundInbox();

    // The next forwarded call; none once a newer stream took this one's place and no call sent
    // here still waits, or on `stop`.
    std::optional<v1::InboundEvent> next(std::stop_token stop = {}) {
        return events_.receive(std::move(stop));
    }
    // The next forwarded call if one is there already.
    std::optional<v1::InboundEvent> try_next() { return events_.try_receive(); }

  private:
    friend class PeerHub;
    InboundInbox(PeerHub& hub, app::ChannelReceiver<v1::InboundEvent> events, std::uint64_t serial);

    PeerHub* hub_;
    app::ChannelReceiver<v1::InboundEvent> events_;
    std::uint64_t serial_;
};

// The one meeting point of peer sharing in this process. It keeps the sharing identity beside
// the pairing window, the paired peers and the announcement, so that switching sharing off is
// one operation; and it forwards every call of a paired peer to this workstation's client on its
// Inbound stream, matching the client's answers back by call id. Envelopes and takes cross it in
// memory only. The lock "the peer hub" guards its state and is never held across a send or a
// wait; a call whose peer leaves takes its registration with it. Each peer has only a few calls
// waiting on the client at once, so one that floods leaves the queue to the others.
class PeerHub {
  public:
    static constexpr std::size_t kInboundQueue = 32;
    // A peer hands over or asks back a document, or fetches a take, one at a time; a few at once
    // is plenty, and the client's queue keeps room for eight peers at their full share.
    static constexpr std::size_t kWaitingPerPeer = 4;
    static constexpr std::size_t kAudioRoute = 8;
    static constexpr std::chrono::seconds kAnswerTime{120};

    PeerHub(std::shared_ptr<app::PairingWindow> window, std::shared_ptr<app::PairedPeers> peers,
            std::shared_ptr<app::PeerAnnouncement> announcement,
            std::chrono::milliseconds answer_time = kAnswerTime);

    void set_identity(SharingIdentity identity);
    // None while sharing is off.
    std::optional<SharingIdentity> identity();
    bool sharing() { return identity().has_value(); }
    // The window closes ("closed"), the peers are forgotten, the announcement is withdrawn, and
    // then the identity goes with every waiting call and audio route, which end UNAVAILABLE. The
    // Inbound stream stays.
    void disable();

    // A new Inbound stream in place of the earlier one, which ends once no forwarded call still
    // holds on to it.
    InboundInbox attach_inbound();
    // "c1", "c2", ...: unique for the life of the process.
    std::string next_call_id();
    // Forwards a delivery or recall (its call id and peer set) and waits for the client's answer,
    // at most the answer time from queuing. `stop` gives up: the peer left or the server stops.
    // A peer that already has kWaitingPerPeer calls waiting is refused RESOURCE_EXHAUSTED.
    std::expected<PeerAnswer, grpc::Status> call(v1::InboundEvent event, std::stop_token stop = {});
    // Hands the answer to the call waiting under `call_id`; dropped when none waits.
    void complete(const std::string& call_id, PeerAnswer answer);
    // Forwards a FetchAudio (its call id and peer set) and gives the stream of its route, which
    // counts among its peer's waiting calls while it lives.
    std::expected<AudioStream, grpc::Status> open_audio(v1::InboundEvent event,
                                                        std::stop_token stop = {});
    // Where the client puts what it pushes for `call_id`; none when no FetchAudio waits there.
    std::optional<app::ChannelSender<AudioItem>> audio_route(const std::string& call_id);
    // The take is complete: the stream ends (OK) once what was put on it has been read.
    void end_audio(const std::string& call_id);
    // The client's upload broke: the stream ends with `failure` at once.
    void fail_audio(const std::string& call_id, grpc::Status failure);
    // Tells the client that a peer unpaired, when an Inbound stream is attached.
    void peer_left(const std::string& peer_id, std::stop_token stop = {});

    // How many forwarded calls and audio routes are registered.
    std::size_t registered();

    app::PairingWindow& window() { return *window_; }
    app::PairedPeers& peers() { return *peers_; }
    app::PeerAnnouncement& announcement() { return *announcement_; }

  private:
    friend class AudioStream;
    friend class InboundInbox;
    struct Route {
        app::ChannelSender<AudioItem> sender;
        std::shared_ptr<AudioStream::Fault> fault;
        // The Inbound stream its FetchAudio went out on, and whether the client began to push.
        std::uint64_t inbound = 0;
        bool pushed = false;
    };
    struct Pending {
        app::OneShotSender<PeerAnswer> answer;
        // The Inbound stream the call went out on.
        std::uint64_t inbound = 0;
    };
    struct State {
        std::optional<SharingIdentity> identity;
        std::optional<app::ChannelSender<v1::InboundEvent>> inbound;
        std::uint64_t inbound_serial = 0;
        std::uint64_t inbounds = 0;
        std::map<std::string, Pending> pending;
        std::map<std::string, Route> audio_routes;
        std::map<std::string, std::size_t> waiting;  // by peer id
        std::uint64_t calls = 0;
    };

    std::optional<app::ChannelSender<v1::InboundEvent>> inbound_sender();
    // A place among the calls `peer_id` has waiting on the client, under the lock.
    std::expected<CallLimits::Held, grpc::Status> wait_place(State& state,
                                                             const std::string& peer_id);
    // Removes the route under `call_id` when it is still the one `fault` belongs to.
    std::optional<Route> take_route(const std::string& call_id,
                                    const AudioStream::Fault* fault = nullptr);
    static void fail_route(Route route, const grpc::Status& failure);
    void inbound_ended(std::uint64_t serial);

    std::shared_ptr<app::PairingWindow> window_;
    std::shared_ptr<app::PairedPeers> peers_;
    std::shared_ptr<app::PeerAnnouncement> announcement_;
    std::chrono::milliseconds answer_time_;
    app::Guarded<State> state_;
};

}  // namespace velmarin::services

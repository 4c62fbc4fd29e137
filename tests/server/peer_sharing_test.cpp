#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "from_address.hpp"
#include "infra/identity/static_token.hpp"
#include "infra/peer/identity.hpp"
#include "infra/peer/proof.hpp"
#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "raw_h2.hpp"
#include "server/front_door/peer_listener.hpp"
#include "services/handoff.hpp"
#include "services/message_limit.hpp"
#include "services/pairing_service.hpp"
#include "services/peer_hub.hpp"
#include "services/peering_server.hpp"
#include "services/sharing.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/peer_sharing_fakes.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"
#include "velmarin/v1/peering.grpc.pb.h"

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;

// The owner's Peering methods that drive sharing, served as the sidecar serves them.
class SharingPeering final : public services::Peering {
  public:
    explicit SharingPeering(services::Sharing& sharing) : sharing_(sharing) {}
    grpc::Status enable(services::Call&, const v1::EnableRequest& r,
                        v1::EnableResponse& out) override {
        return sharing_.enable(r, out);
    }
    grpc::Status disable(services::Call&, const v1::DisableRequest&,
                         v1::DisableResponse&) override {
        return sharing_.disable();
    }
    grpc::Status open_window(services::Call& call, const v1::OpenWindowRequest& r,
                             grpc::ServerWriterInterface<v1::WindowEvent>& out) override {
        return sharing_.open_window(call, r, out);
    }
    grpc::Status set_peers(services::Call&, const v1::SetPeersRequest& r,
                           v1::SetPeersResponse&) override {
        return sharing_.set_peers(r);
    }

  private:
    services::Sharing& sharing_;
};

std::string bytes_text(std::span<const std::uint8_t> b) {
    return {b.begin(), b.end()};
}
std::vector<std::uint8_t> text_bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

struct Rig {
    Rig() {
        auto made = infra::make_peer_identity("Front Desk");
        host_identity = std::move(*made);
        auto joiner_made = infra::make_peer_identity("Back Office");
        joiner_identity = std::move(*joiner_made);
        listener = std::make_shared<PeerListener>(
            std::make_shared<services::PairingService>(hub, crypto),
            std::make_shared<services::Handoff>(), std::make_shared<infra::PeerTokens>(peers),
            stop.get_token(), PeerListener::Settings{.wind_down = 2s, .port_release = 10s});
        sharing.emplace(
            services::Sharing::Parts{.hub = hub,
                                     .listener = listener,
                                     .crypto = crypto,
                                     .host = std::make_shared<app::testing::FixedSharingHost>()},
            stop.get_token());
        peering_handler = std::make_shared<SharingPeering>(*sharing);
        peering_server.emplace(peering_handler,
                               std::make_shared<infra::StaticToken>(domain::Sensitive("owner")));
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &main_port);
        builder.RegisterService(&*peering_server);
        main_server = builder.BuildAndStart();
        peering = v1::Peering::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(main_port),
                                                           grpc::InsecureChannelCredentials()));
    }
    ~Rig() {
        stop.request_stop();
        main_server->Shutdown(std::chrono::system_clock::now() + 2s);
    }

    grpc::Status enable(std::uint32_t port = 0, v1::EnableResponse* out = nullptr) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::EnableRequest request;
        request.set_cert_pem(host_identity.certificate_pem);
        request.set_key_pem(host_identity.key_pem.expose());
        request.set_port(port);
        request.set_name("Front Desk");
        request.set_self_peer_id("host-id");
        v1::EnableResponse response;
        auto status = peering->Enable(&context, request, &response);
        if (status.ok()) {
            peer_port = static_cast<int>(response.bound_port());
        }
        if (out) {
            *out = response;
        }
        return status;
    }

    // A window stream and its reader.
    struct Window {
        std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
        std::unique_ptr<grpc::ClientReader<v1::WindowEvent>> reader;
        std::optional<v1::WindowEvent> next() {
            v1::WindowEvent event;
            if (!reader->Read(&event)) {
                return std::nullopt;
            }
            return event;
        }
    };
    Window open_window(std::string code = "4711", std::string id = "7K3Q",
                       std::uint32_t max_attempts = 3, std::uint32_t ttl = 60) {
        Window window;
        window.context->AddMetadata("authorization", "Bearer owner");
        v1::OpenWindowRequest request;
        request.set_code(code);
        request.set_window_id(id);
        request.set_max_attempts(max_attempts);
        request.set_ttl_seconds(ttl);
        window.reader = peering->OpenWindow(window.context.get(), request);
        auto opened = window.next();
        EXPECT_TRUE(opened && opened->has_opened());
        return window;
    }

    // To the peer listener, or through `port` to it (a FromAddress, to come from another address).
    std::shared_ptr<grpc::Channel> peer_channel(int port = 0) {
        grpc::SslCredentialsOptions trust;
        trust.pem_root_certs = host_identity.certificate_pem;
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(port != 0 ? port : peer_port),
                                   grpc::SslCredentials(trust));
    }

    std::stop_source stop;
    infra::PeerIdentity host_identity;
    infra::PeerIdentity joiner_identity;
    std::shared_ptr<infra::PairingWindow> window = std::make_shared<infra::PairingWindow>();
    std::shared_ptr<infra::PairedPeers> peers = std::make_shared<infra::PairedPeers>();
    std::shared_ptr<app::testing::RecordingAnnouncement> announcement =
        std::make_shared<app::testing::RecordingAnnouncement>();
    std::shared_ptr<services::PeerHub> hub =
        std::make_shared<services::PeerHub>(window, peers, announcement);
    std::shared_ptr<infra::PeerCrypto> crypto = std::make_shared<infra::PeerCrypto>();
    std::shared_ptr<PeerListener> listener;
    std::optional<services::Sharing> sharing;
    std::shared_ptr<SharingPeering> peering_handler;
    std::optional<services::PeeringServer> peering_server;
    int main_port = 0;
    int peer_port = 0;
    std::unique_ptr<grpc::Server> main_server;
    std::unique_ptr<v1::Peering::Stub> peering;
};

// The joiner's side of Pair, step by step.
struct Joiner {
    Joiner(Rig& rig, std::string code = "4711", std::string window_id = "7K3Q", int through = 0)
        : rig(rig), code(std::move(code)), window_id(std::move(window_id)) {
        stub = v1::Pairing::NewStub(rig.peer_channel(through));
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        stream = stub->Pair(&context);
        client_nonce = infra::pair_nonce(16);
        joiner_half = infra::pair_nonce(32);
    }

    bool hello() {
        v1::PairRequest request;
        auto& h = *request.mutable_hello();
        h.set_client_nonce(bytes_text(client_nonce));
        h.set_window_id(window_id);
        h.set_name("Back Office");
        h.set_hostname("back-office");
        h.set_peer_port(50444);
        h.set_cert_pem(rig.joiner_identity.certificate_pem);
        if (alter_hello) {
            alter_hello(h);
        }
        return stream->Write(request);
    }
    bool read_challenge() {
        v1::PairEvent event;
        if (!stream->Read(&event) || !event.has_challenge()) {
            return false;
        }
        server_nonce = text_bytes(event.challenge().server_nonce());
        return true;
    }
    app::PairingTranscript transcript() const {
        return app::PairingTranscript{
            .window_id = window_id,
            .client_nonce = client_nonce,
            .server_nonce = server_nonce,
            .host_pin = infra::certificate_pin(rig.host_identity.certificate_pem),
            .joiner_pin = infra::certificate_pin(rig.joiner_identity.certificate_pem),
        };
    }
    bool prove() {
        v1::PairRequest request;
        request.mutable_proof()->set_proof(
            bytes_text(infra::PeerProof::sign(transcript(), code, app::PairingRole::Joiner)));
        return stream->Write(request);
    }
    std::optional<v1::PairAccepted> read_accepted() {
        v1::PairEvent event;
        if (!stream->Read(&event) || !event.has_accepted()) {
            return std::nullopt;
        }
        return event.accepted();
    }
    bool confirm(std::string token = "host-calls-joiner", std::string peer_id = "joiner-id") {
        v1::PairRequest request;
        request.mutable_confirm()->set_token(token);
        request.mutable_confirm()->set_key_half(bytes_text(joiner_half));
        request.mutable_confirm()->set_peer_id(peer_id);
        return stream->Write(request);
    }
    grpc::Status finish() {
        stream->WritesDone();
        v1::PairEvent unread;
        while (stream->Read(&unread)) {
        }
        return stream->Finish();
    }
    // Up to the accepted step.
    std::optional<v1::PairAccepted> through_accepted() {
        if (!hello() || !read_challenge() || !prove()) {
            return std::nullopt;
        }
        return read_accepted();
    }

    Rig& rig;
    std::string code;
    std::string window_id;
    // Changes the hello before it is sent.
    std::function<void(v1::PairHello&)> alter_hello;
    std::unique_ptr<v1::Pairing::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<v1::PairRequest, v1::PairEvent>> stream;
    std::vector<std::uint8_t> client_nonce;
    std::vector<std::uint8_t> server_nonce;
    std::vector<std::uint8_t> joiner_half;
};

grpc::StatusCode ping(Rig& rig, const std::string& token) {
    auto stub = v1::Handoff::NewStub(rig.peer_channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    if (!token.empty()) {
        context.AddMetadata("authorization", "Bearer " + token);
    }
    v1::PingRequest request;
    v1::PingResponse response;
    return stub->Ping(&context, request, &response).error_code();
}

TEST(PeerSharing, TheRightCodePairsAndAdmitsTheNewPeerAtOnce) {
    Rig rig;
    v1::EnableResponse enabled;
    ASSERT_TRUE(rig.enable(0, &enabled).ok());
    EXPECT_NE(enabled.bound_port(), 0u);
    EXPECT_EQ(enabled.hostname(), "front-desk");
    auto window = rig.open_window();
    EXPECT_EQ(rig.announcement->window_id(), "7K3Q");

    Joiner joiner(rig);
    const auto accepted = joiner.through_accepted();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->proof(), bytes_text(infra::PeerProof::sign(joiner.transcript(), "4711",
                                                                   app::PairingRole::Host)));
    EXPECT_EQ(accepted->peer_id(), "host-id");
    EXPECT_EQ(accepted->name(), "Front Desk");
    EXPECT_EQ(accepted->hostname(), "front-desk");
    EXPECT_EQ(accepted->peer_port(), enabled.bound_port());
    EXPECT_EQ(accepted->key_half().size(), 32u);
    EXPECT_TRUE(accepted->cert_pem().empty());
    ASSERT_TRUE(joiner.confirm());
    const auto status = joiner.finish();
    EXPECT_TRUE(status.ok()) << status.error_message();

    auto paired = window.next();
    ASSERT_TRUE(paired && paired->has_paired());
    const auto& peer = paired->paired();
    EXPECT_EQ(peer.peer_id(), "joiner-id");
    EXPECT_EQ(peer.name(), "Back Office");
    EXPECT_EQ(peer.hostname(), "back-office");
    EXPECT_EQ(peer.address(), "127.0.0.1");
    EXPECT_EQ(peer.peer_port(), 50444u);
    EXPECT_EQ(peer.cert_pem(), rig.joiner_identity.certificate_pem);
    const auto pin = infra::certificate_pin(rig.joiner_identity.certificate_pem);
    EXPECT_EQ(peer.cert_pin(), bytes_text(pin));
    EXPECT_EQ(peer.outbound_token(), "host-calls-joiner");
    EXPECT_EQ(peer.inbound_token(), accepted->token());
    const auto key = infra::envelope_key(joiner.joiner_half, text_bytes(accepted->key_half()),
                                         joiner.client_nonce, joiner.server_nonce);
    EXPECT_EQ(peer.envelope_key(), key.expose());
    auto closed = window.next();
    ASSERT_TRUE(closed && closed->has_closed());
    EXPECT_EQ(closed->closed().reason(), "paired");
    EXPECT_FALSE(window.next());
    EXPECT_TRUE(window.reader->Finish().ok());
    EXPECT_EQ(rig.announcement->window_id(), "");

    // Admitted before any SetPeers; every other token is refused.
    EXPECT_EQ(ping(rig, accepted->token()), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(ping(rig, "owner"), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(ping(rig, ""), grpc::StatusCode::UNAUTHENTICATED);
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::SetPeersResponse response;
        ASSERT_TRUE(rig.peering->SetPeers(&context, v1::SetPeersRequest(), &response).ok());
    }
    EXPECT_EQ(ping(rig, accepted->token()), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(PeerSharing, AWrongCodeIsCountedAndTheLastAttemptClosesTheWindow) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    auto window = rig.open_window("4711", "7K3Q", 2);
    for (std::uint32_t used : {1u, 2u}) {
        Joiner joiner(rig, "0000");
        ASSERT_TRUE(joiner.hello() && joiner.read_challenge() && joiner.prove());
        const auto status = joiner.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), "that code was not accepted");
        auto failed = window.next();
        ASSERT_TRUE(failed && failed->has_attempt_failed());
        EXPECT_EQ(failed->attempt_failed().attempts_used(), used);
        EXPECT_EQ(failed->attempt_failed().attempts_left(), 2 - used);
    }
    auto closed = window.next();
    ASSERT_TRUE(closed && closed->has_closed());
    EXPECT_EQ(closed->closed().reason(), "attempts");
    EXPECT_FALSE(window.next());
}

// A window asked for a thousand attempts takes the server's few, however many addresses guess.
// In the next window an address that has offered a window's worth of wrong codes is turned away,
// the right code and all, without spending the window's attempts, and the joiner the code was
// read out to pairs.
TEST(PeerSharing, EightAddressesGuessingStopAtTheServersBoundAndASpentAddressIsTurnedAway) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    std::vector<std::unique_ptr<velmarin::testing::FromAddress>> addresses;
    for (int i = 0; i < 8; ++i) {
        addresses.push_back(std::make_unique<velmarin::testing::FromAddress>(
            rig.peer_port, "127.0.0." + std::to_string(2 + i)));
    }
    const auto guess = [&](int from, const std::string& code) {
        Joiner joiner(rig, code, "7K3Q", addresses[from]->port());
        (void)(joiner.hello() && joiner.read_challenge() && joiner.prove());
        return joiner.finish();
    };
    {
        auto window = rig.open_window("4711", "7K3Q", 1'000);
        for (std::uint32_t tried = 0; tried < 16; ++tried) {
            SCOPED_TRACE(tried);
            const auto status = guess(static_cast<int>(tried % addresses.size()), "0000");
            if (tried >= app::kMostAttempts) {
                EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
                EXPECT_EQ(status.error_message(),
                          "this workstation is not offering to pair right now");
                continue;
            }
            EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
            EXPECT_EQ(status.error_message(), "that code was not accepted");
            auto failed = window.next();
            ASSERT_TRUE(failed && failed->has_attempt_failed());
            EXPECT_EQ(failed->attempt_failed().attempts_used(), tried + 1);
            EXPECT_EQ(failed->attempt_failed().attempts_left(), app::kMostAttempts - tried - 1);
        }
        auto closed = window.next();
        ASSERT_TRUE(closed && closed->has_closed());
        EXPECT_EQ(closed->closed().reason(), "attempts");
        EXPECT_FALSE(window.next());
    }

    auto window = rig.open_window("4711", "7K3Q", 1'000);
    // The first address offered one wrong code in the first window; four more spend it.
    for (std::uint32_t used = 1; used < app::kMostAttempts; ++used) {
        EXPECT_EQ(guess(0, "0000").error_code(), grpc::StatusCode::PERMISSION_DENIED);
        auto failed = window.next();
        ASSERT_TRUE(failed && failed->has_attempt_failed());
        EXPECT_EQ(failed->attempt_failed().attempts_used(), used);
    }
    const auto spent = guess(0, "4711");
    EXPECT_EQ(spent.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(spent.error_message(),
              "too many wrong pairing codes came from your address lately; try again in a few "
              "minutes");

    Joiner joiner(rig);
    ASSERT_TRUE(joiner.through_accepted());
    ASSERT_TRUE(joiner.confirm());
    EXPECT_TRUE(joiner.finish().ok());
    // Nothing was reported of the address turned away: the next event is the pairing.
    auto paired = window.next();
    ASSERT_TRUE(paired);
    EXPECT_TRUE(paired->has_paired());
}

TEST(PeerSharing, RefusalsOfThePairExchange) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    struct Case {
        std::string name;
        std::function<void(Joiner&)> play;
        grpc::StatusCode code;
        std::string text;
        bool window_open = true;
    };
    const auto request = [](auto fill) {
        v1::PairRequest r;
        fill(r);
        return r;
    };
    const Case cases[] = {
        {.name = "proof first",
         .play = [&](Joiner& j) { j.stream->Write(request([](auto& r) { r.mutable_proof(); })); },
         .code = grpc::StatusCode::INVALID_ARGUMENT,
         .text = "the exchange starts with a hello"},
        {.name = "no step",
         .play = [&](Joiner& j) { j.stream->Write(v1::PairRequest()); },
         .code = grpc::StatusCode::INVALID_ARGUMENT,
         .text = "the exchange starts with a hello"},
        {.name = "blank certificate",
         .play =
             [&](Joiner& j) {
                 j.stream->Write(
                     request([](auto& r) { r.mutable_hello()->set_cert_pem(" \n\t"); }));
             },
         .code = grpc::StatusCode::INVALID_ARGUMENT,
         .text = "a machine pairing must offer the certificate it will answer on"},
        {.name = "no window",
         .play = [&](Joiner& j) { j.hello(); },
         .code = grpc::StatusCode::FAILED_PRECONDITION,
         .text = "this workstation is not offering to pair right now",
         .window_open = false},
        {.name = "closed after the hello",
         .play = [&](Joiner& j) { j.hello(); },
         .code = grpc::StatusCode::ABORTED,
         .text = "the exchange stopped part way through"},
        {.name = "a second hello",
         .play = [&](Joiner& j) { j.hello(), j.read_challenge(), j.hello(); },
         .code = grpc::StatusCode::INVALID_ARGUMENT,
         .text = "a challenge is answered by a proof"},
        {.name = "another window",
         .play =
             [&](Joiner& j) {
                 j.window_id = "ZZZZ";
                 j.hello(), j.read_challenge(), j.prove();
             },
         .code = grpc::StatusCode::FAILED_PRECONDITION,
         .text = "that code was read out for another workstation"},
        {.name = "a proof instead of the confirm",
         .play = [&](Joiner& j) { j.through_accepted(), j.prove(); },
         .code = grpc::StatusCode::ABORTED,
         .text = "the other workstation did not confirm"},
        {.name = "blank token",
         .play = [&](Joiner& j) { j.through_accepted(), j.confirm(" "); },
         .code = grpc::StatusCode::INVALID_ARGUMENT,
         .text = "a machine pairing must name itself and offer a credential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Rig::Window> window;
        if (c.window_open) {
            window.emplace(rig.open_window());
        }
        Joiner joiner(rig);
        c.play(joiner);
        const auto status = joiner.finish();
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        if (window) {
            // The window's task notices the cancellation and closes its window.
            window->context->TryCancel();
            ASSERT_TRUE(velmarin::testing::wait_until([&] { return !rig.window->current_id(); }));
        }
    }
}

// A field as long as the largest request makes it.
std::string of_the_largest_request(char fill) {
    return std::string(services::kLargestRequestBytes - 1024, fill);
}

// What a joiner says about itself reaches this workstation's client, and its id and name stay in
// the list of who may call while sharing is on: each field is taken up to its length and refused
// past it, named in the refusal, before anything is kept.
TEST(PeerSharing, AJoinersFieldsAreKeptUpToTheirLengthAndRefusedPastIt) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    struct Case {
        std::string name;
        std::function<void(Joiner&)> play;
        std::string text;
    };
    const auto with_hello = [](std::function<void(v1::PairHello&)> alter) {
        return [alter](Joiner& j) {
            j.alter_hello = alter;
            j.hello();
        };
    };
    const Case cases[] = {
        {.name = "a name of the largest request",
         .play = with_hello([](auto& h) { h.set_name(of_the_largest_request('n')); }),
         .text = "name is longer than 1024 bytes"},
        {.name = "a host name a byte past its length",
         .play = with_hello([](auto& h) { h.set_hostname(std::string(1025, 'h')); }),
         .text = "hostname is longer than 1024 bytes"},
        {.name = "a window id of the largest request",
         .play = with_hello([](auto& h) { h.set_window_id(of_the_largest_request('w')); }),
         .text = "window_id is longer than 1024 bytes"},
        {.name = "a nonce of the largest request",
         .play = with_hello([](auto& h) { h.set_client_nonce(of_the_largest_request('c')); }),
         .text = "client_nonce is longer than 1024 bytes"},
        {.name = "a certificate a byte past its length",
         .play = with_hello([](auto& h) { h.set_cert_pem(std::string(16 * 1024 + 1, 'p')); }),
         .text = "cert_pem is longer than 16384 bytes"},
        {.name = "a peer id of the largest request",
         .play =
             [](Joiner& j) {
                 j.through_accepted();
                 j.confirm("host-calls-joiner", of_the_largest_request('i'));
             },
         .text = "peer_id is longer than 1024 bytes"},
        {.name = "a token of the largest request",
         .play =
             [](Joiner& j) {
                 j.through_accepted();
                 j.confirm(of_the_largest_request('t'));
             },
         .text = "token is longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = rig.open_window();
        Joiner joiner(rig);
        c.play(joiner);
        const auto status = joiner.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
            << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_EQ(rig.peers->count(), 0u) << "nobody was admitted";
        window.context->TryCancel();
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return !rig.window->current_id(); }));
    }

    // At their lengths they pair, and reach the client as they were sent.
    auto window = rig.open_window();
    Joiner joiner(rig);
    joiner.alter_hello = [](v1::PairHello& h) {
        h.set_name(std::string(1024, 'n'));
        h.set_hostname(std::string(1024, 'h'));
    };
    ASSERT_TRUE(joiner.through_accepted());
    ASSERT_TRUE(joiner.confirm(std::string(1024, 't'), std::string(1024, 'i')));
    const auto status = joiner.finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto paired = window.next();
    ASSERT_TRUE(paired && paired->has_paired());
    EXPECT_EQ(paired->paired().name(), std::string(1024, 'n'));
    EXPECT_EQ(paired->paired().peer_id(), std::string(1024, 'i'));
}

// What the owner gives the sidecar to keep (its own name, a window's id, the list of peers) is
// refused past its length the same way.
TEST(PeerSharing, TheOwnersFieldsAreRefusedPastTheirLength) {
    Rig rig;
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::EnableRequest request;
        request.set_cert_pem(rig.host_identity.certificate_pem);
        request.set_key_pem(rig.host_identity.key_pem.expose());
        request.set_name(of_the_largest_request('n'));
        request.set_self_peer_id("host-id");
        v1::EnableResponse response;
        const auto status = rig.peering->Enable(&context, request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "name is longer than 1024 bytes");
    }
    ASSERT_TRUE(rig.enable().ok());
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::OpenWindowRequest request;
        request.set_code("4711");
        request.set_window_id(std::string(1025, 'w'));
        auto reader = rig.peering->OpenWindow(&context, request);
        v1::WindowEvent event;
        EXPECT_FALSE(reader->Read(&event));
        const auto status = reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "window_id is longer than 1024 bytes");
        EXPECT_FALSE(rig.window->current_id());
    }
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::SetPeersRequest request;
        auto* kept = request.add_peers();
        kept->set_peer_id("joiner-id");
        kept->set_inbound_token("joiner-calls-host");
        kept->set_name("Back Office");
        auto* refused = request.add_peers();
        refused->set_peer_id("other-id");
        refused->set_inbound_token("other-calls-host");
        refused->set_name(of_the_largest_request('n'));
        v1::SetPeersResponse response;
        const auto status = rig.peering->SetPeers(&context, request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "name is longer than 1024 bytes");
        EXPECT_EQ(rig.peers->count(), 0u) << "the list is refused whole";
    }
}

// A second window replaces the first: the first stream hears "closed" and ends, and the second
// window stays open with its id announced.
TEST(PeerSharing, ASecondWindowLeavesOnlyTheFirstClosed) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    auto first = rig.open_window("4711", "7K3Q");
    auto second = rig.open_window("4712", "9ABC");
    auto closed = first.next();
    ASSERT_TRUE(closed && closed->has_closed());
    EXPECT_EQ(closed->closed().reason(), "closed");
    EXPECT_FALSE(first.next());
    EXPECT_TRUE(first.reader->Finish().ok());
    // The first window's task is gone and closed nothing of the second.
    EXPECT_EQ(rig.window->current_id(), "9ABC");
    EXPECT_EQ(rig.announcement->window_id(), "9ABC");

    Joiner joiner(rig, "4712", "9ABC");
    ASSERT_TRUE(joiner.through_accepted());
    ASSERT_TRUE(joiner.confirm());
    EXPECT_TRUE(joiner.finish().ok());
    auto paired = second.next();
    EXPECT_TRUE(paired && paired->has_paired());
}

// Only the window that accepted a proof hears of the pairing, and only while it is open: the
// second of two joiners, or one whose window was replaced, is told the pairing did not happen.
TEST(PeerSharing, ALostPairingIsNotReportedAsSuccess) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    auto window = rig.open_window();
    Joiner first(rig), second(rig);
    ASSERT_TRUE(first.through_accepted());
    ASSERT_TRUE(second.through_accepted());
    ASSERT_TRUE(first.confirm());
    EXPECT_TRUE(first.finish().ok());
    ASSERT_TRUE(second.confirm());
    const auto lost = second.finish();
    EXPECT_EQ(lost.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(lost.error_message(), "this workstation is not offering to pair right now");

    auto replaced = rig.open_window();
    Joiner late(rig);
    ASSERT_TRUE(late.through_accepted());
    auto newer = rig.open_window();  // same id and code, a new window
    ASSERT_TRUE(late.confirm());
    EXPECT_EQ(late.finish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    auto closed = replaced.next();
    EXPECT_TRUE(closed && closed->has_closed());
}

TEST(PeerSharing, EnableAgainOnTheSamePortWorks) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    const int port = rig.peer_port;
    for (int i = 0; i < 3; ++i) {
        const auto again = rig.enable(static_cast<std::uint32_t>(port));
        ASSERT_TRUE(again.ok()) << again.error_message();
        EXPECT_EQ(rig.peer_port, port);
    }
    EXPECT_EQ(ping(rig, "nobody"), grpc::StatusCode::UNAUTHENTICATED);
}

// A figure of this process's /proc/self/status ("Threads", "VmSize" in KiB).
long status_figure(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

TEST(PeerSharing, SharingSwitchedOnAndOffAThousandTimesKeepsNoThreadOfIt) {
    // The address space is the measure here, and each malloc arena a busy thread opens reserves
    // 64 MiB of it (up to eight per processor): no new ones, so that only thread stacks count.
    ::mallopt(M_ARENA_MAX, 1);
    Rig rig;
    const auto round = [&rig] {
        ASSERT_TRUE(rig.enable().ok());
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        v1::DisableResponse response;
        ASSERT_TRUE(rig.peering->Disable(&context, v1::DisableRequest(), &response).ok());
    };
    round();
    const auto settled = [](long threads) {
        (void)velmarin::testing::wait_until([&] { return status_figure("Threads") <= threads; });
        return status_figure("Threads");
    };
    // A pause for the first round's listener to wind down; should it still run, the count below
    // is one higher and the check only looser, never wrong.
    std::this_thread::sleep_for(200ms);
    const long threads = status_figure("Threads");
    const long mapped_kib = status_figure("VmSize");
    for (int i = 0; i < 1000; ++i) {
        round();
    }
    // The last listener may still be winding down; it is joined by the next round.
    round();
    EXPECT_LE(settled(threads + 1), threads + 1);
    // A thread that finished but was never joined keeps its stack mapped.
    EXPECT_LT(status_figure("VmSize") - mapped_kib, 512 * 1024);
}

TEST(PeerSharing, TheListenerSaysWhyItCannotOpen) {
    Rig rig;
    // A port held by another program.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin_port);
    const auto busy = rig.enable(static_cast<std::uint32_t>(taken));
    ::close(fd);
    EXPECT_EQ(busy.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(busy.error_message(),
              "port " + std::to_string(taken) + " could not be opened: Address already in use");

    const auto other = infra::make_peer_identity("Other");
    const std::pair<std::string, std::string> unusable[] = {
        {rig.host_identity.certificate_pem, other->key_pem.expose()},
        {"not pem", rig.host_identity.key_pem.expose()},
        {rig.host_identity.certificate_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n"},
    };
    for (const auto& [certificate, key] : unusable) {
        const auto opened = rig.listener->open(certificate, key, 0);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().starts_with("that certificate could not be used: "))
            << opened.error();
    }
    EXPECT_FALSE(rig.hub->sharing());
}

TEST(PeerSharing, APlainConnectionDropsOnlyItself) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    auto plain = v1::Handoff::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(rig.peer_port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    v1::PingResponse response;
    // Dropped, not left hanging until the client gives up.
    EXPECT_EQ(plain->Ping(&context, v1::PingRequest(), &response).error_code(),
              grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(ping(rig, "nobody"), grpc::StatusCode::UNAUTHENTICATED);
}

// Sharing opens a listener on the practice's network, where anybody may send raw frames.
TEST(PeerSharing, AFloodOfFramesClosesOnlyTheFloodingConnection) {
    Rig rig;
    ASSERT_TRUE(rig.enable().ok());
    struct Case {
        std::string name;
        std::function<std::string(std::uint32_t)> batch;  // for the batch's first stream
    };
    const std::string path = "/velmarin.v1.Pairing/Pair";
    const Case floods[] = {
        {.name = "streams reset as they open",
         .batch =
             [&](std::uint32_t stream) {
                 std::string bytes;
                 for (std::uint32_t i = 0; i < 200; ++i) {
                     bytes += velmarin::testing::RawH2::headers(stream + 2 * i, path, true) +
                              velmarin::testing::RawH2::rst_stream(stream + 2 * i);
                 }
                 return bytes;
             }},
        {.name = "a header block without end",
         .batch =
             [&](std::uint32_t stream) {
                 return stream == 1 ? velmarin::testing::RawH2::headers(1, path, false)
                                    : velmarin::testing::RawH2::continuation(1, 16384);
             }},
    };
    for (const auto& flood : floods) {
        velmarin::testing::RawH2 connection(int(rig.peer_port), true);
        // Bounded: 100,000 resets or 16 MiB of header block, far past what the server takes.
        bool open = true;
        for (std::uint32_t stream = 1; open && stream < 1'000'000; stream += 400) {
            open = connection.send(flood.batch(stream));
        }
        EXPECT_TRUE(!open || connection.wait_closed(velmarin::testing::kEventLimit)) << flood.name;
        // Served again once the calls the flood opened have ended.
        const auto served = [&] {
            return ping(rig, "nobody") == grpc::StatusCode::UNAUTHENTICATED;
        };
        EXPECT_TRUE(velmarin::testing::wait_until(served, velmarin::testing::kEventLimit, 50ms))
            << flood.name;
    }
}

}  // namespace
}  // namespace velmarin::server

/*
 * Drives two sidecar processes, a_ and b_, over gRPC through pairing, shutdown and discovery,
 * after a first test that holds the joiner's proof and key arithmetic to fixed digests. The
 * pairing test computes with those same helpers both what it sends and what it expects back, so
 * the digests tie them to known values. Sharing has to be enabled before there is a peer port to
 * pair on or anything to announce. A window is a stream of events on the owner's side, read in
 * step with what the test does elsewhere.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "sidecar_pairing.hpp"

namespace velmarin {
namespace {

using namespace std::chrono_literals;
using sidecar_pairing::SidecarSharing;
namespace joiner = sidecar_pairing::joiner;

// The two proofs take the same inputs except the second argument: 1 marks the joiner's proof and 2
// the host's answer, as the pairing test uses them. Their digests differ, so neither side can pass
// by echoing the other's proof.
TEST(JoinerProof, MatchesTheKnownAnswers) {
    const auto host_pin = joiner::sha256("host").substr(0, 10);
    const auto joiner_pin = joiner::sha256("joiner").substr(0, 10);
    // Distinct nonces, so that swapping client and server inside the helpers would change the
    // digests.
    const auto client = joiner::counting(0x00, 16), server = joiner::counting(0x10, 16);
    EXPECT_EQ(joiner::hex(joiner::proof("4711", 1, "7K3Q", client, server, host_pin, joiner_pin)),
              "c5c2c3fd9748621036b2a47fe6205d967acdb7d1cfaa8ffbeb4e1d9506e03d6c");
    EXPECT_EQ(joiner::hex(joiner::proof("4711", 2, "7K3Q", client, server, host_pin, joiner_pin)),
              "77e7d3418bf4830dc3cd437f1de8e760d1d7450bd2fefcde462a941bf11c73cc");
    // The joiner's key half goes first and the host's second, the order in which the pairing test
    // passes them.
    EXPECT_EQ(joiner::hex(joiner::envelope_key(joiner::counting(0x20, 32),
                                               joiner::counting(0x40, 32), client, server)),
              "593d8e46fbb9848a25a09dd63c404a92eef7723b580695c88a09fa41b5a22eb4");
}

// Speaks the joiner's side by hand: hello, challenge, proof, accepted, confirm. It then checks
// what A's window reports and which credentials the peer listeners take.
TEST_F(SidecarSharing, TwoWorkstationsPairByTheCodeReadOutAloud) {
    EXPECT_TRUE(sharing_capabilities(a_).empty());
    const auto a = enable(a_, "Front Desk", "peer-a");
    EXPECT_EQ(sharing_capabilities(a_),
              (std::vector<int>{v1::CAPABILITY_DOCUMENTS, v1::CAPABILITY_DIRECTORY,
                                v1::CAPABILITY_AUDIO_STORE}));
    // B's sidecar takes no part in the exchange itself, but its bound port goes into the hello and
    // its listener is pinged at the end.
    const auto b = enable(b_, "Back Office", "peer-b");
    EXPECT_NE(a.bound_port(), 0u);
    EXPECT_EQ(a.hostname(), "front-desk");
    EXPECT_TRUE(a.addresses().empty());
    const int a_port = static_cast<int>(a.bound_port());

    grpc::ClientContext window_context;
    auto window = open_window(a_, window_context, 120, 3);
    v1::WindowEvent event;
    // Read blocks until A reports the window open, so the hello cannot arrive too early.
    ASSERT_TRUE(window->Read(&event) && event.has_opened());

    // B's client plays the joiner against A's peer listener, trusting A's certificate.
    auto pairing = pairing_stub(a_port, a_.identity);
    grpc::ClientContext pair_context;
    // The deadline covers the whole call, not one message; without it an answer that never came
    // would leave Read blocked.
    pair_context.set_deadline(std::chrono::system_clock::now() + 90s);
    auto stream = pairing->Pair(&pair_context);
    const std::string client_nonce = joiner::random(16);
    v1::PairRequest hello;
    hello.mutable_hello()->set_client_nonce(client_nonce);
    hello.mutable_hello()->set_window_id("7K3Q");
    hello.mutable_hello()->set_name("Back Office");
    hello.mutable_hello()->set_hostname("back-office");
    hello.mutable_hello()->set_peer_port(b.bound_port());
    hello.mutable_hello()->set_cert_pem(b_.identity.certificate);
    ASSERT_TRUE(stream->Write(hello));
    v1::PairEvent challenge;
    ASSERT_TRUE(stream->Read(&challenge) && challenge.has_challenge());
    const std::string server_nonce = challenge.challenge().server_nonce();
    EXPECT_EQ(server_nonce.size(), 16u);
    const auto host_pin = joiner::pin(a_.identity.certificate);
    const auto joiner_pin = joiner::pin(b_.identity.certificate);
    v1::PairRequest proof;
    // The proof covers the code, the window, both nonces and both pins, so A can match it only if
    // it saw the same values, certificates included.
    proof.mutable_proof()->set_proof(
        joiner::proof("4711", 1, "7K3Q", client_nonce, server_nonce, host_pin, joiner_pin));
    ASSERT_TRUE(stream->Write(proof));
    v1::PairEvent accepted;
    ASSERT_TRUE(stream->Read(&accepted) && accepted.has_accepted());
    // A has to show that it knows the code too, and the proof is compared before the joiner hands
    // over its token and key half.
    EXPECT_EQ(accepted.accepted().proof(),
              joiner::proof("4711", 2, "7K3Q", client_nonce, server_nonce, host_pin, joiner_pin));
    EXPECT_EQ(accepted.accepted().peer_id(), "peer-a");
    EXPECT_EQ(accepted.accepted().name(), "Front Desk");
    EXPECT_EQ(accepted.accepted().hostname(), "front-desk");
    EXPECT_EQ(accepted.accepted().peer_port(), a.bound_port());
    const std::string joiner_half = joiner::random(32);
    v1::PairRequest confirm;
    // This is the token A will present when it calls B, so A's window reports it as outbound; the
    // one in accepted is for calls to A and is reported as inbound.
    confirm.mutable_confirm()->set_token("a-calls-b");
    confirm.mutable_confirm()->set_key_half(joiner_half);
    confirm.mutable_confirm()->set_peer_id("peer-b");
    ASSERT_TRUE(stream->Write(confirm));
    // Finish waits for the server's status, which a server still waiting for requests could hold
    // back without this half-close.
    stream->WritesDone();
    const auto paired_status = stream->Finish();
    ASSERT_TRUE(paired_status.ok()) << paired_status.error_message();

    ASSERT_TRUE(window->Read(&event) && event.has_paired());
    // A reference into event, which the next Read overwrites: the checks on peer have to stay
    // above it.
    const auto& peer = event.paired();
    EXPECT_EQ(peer.peer_id(), "peer-b");
    EXPECT_EQ(peer.name(), "Back Office");
    EXPECT_EQ(peer.hostname(), "back-office");
    // None of the messages sent carries an address, so A has to get it elsewhere, such as from the
    // connection.
    EXPECT_EQ(peer.address(), "127.0.0.1");
    EXPECT_EQ(peer.peer_port(), b.bound_port());
    EXPECT_EQ(peer.cert_pem(), b_.identity.certificate);
    EXPECT_EQ(peer.cert_pin(), joiner_pin);
    EXPECT_EQ(peer.outbound_token(), "a-calls-b");
    EXPECT_EQ(peer.inbound_token(), accepted.accepted().token());
    EXPECT_EQ(peer.envelope_key(), joiner::envelope_key(joiner_half, accepted.accepted().key_half(),
                                                        client_nonce, server_nonce));
    // A successful pairing uses the window up: it closes by itself with its own reason, and then
    // the stream ends.
    ASSERT_TRUE(window->Read(&event) && event.has_closed());
    EXPECT_EQ(event.closed().reason(), "paired");
    EXPECT_FALSE(window->Read(&event));

    // A admits the new credential before any SetPeers, and nothing else.
    const std::string credential = accepted.accepted().token();
    EXPECT_EQ(ping(a_port, a_.identity, credential), grpc::StatusCode::OK);
    // Neither the sidecar's own token nor the one meant for calls to B opens A's peer port.
    EXPECT_EQ(ping(a_port, a_.identity, a_.token), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(ping(a_port, a_.identity, "a-calls-b"), grpc::StatusCode::UNAUTHENTICATED);
    // The test acted for B during the pairing, so B's sidecar still has to be told about A and the
    // token A will present.
    set_peers(b_, "peer-a", "a-calls-b", "Front Desk");
    EXPECT_EQ(ping(static_cast<int>(b.bound_port()), b_.identity, "a-calls-b"),
              grpc::StatusCode::OK);
    {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::SetPeersResponse response;
        // An empty request replaces the peers rather than adding to them, so the credential that
        // worked a moment ago is refused.
        EXPECT_TRUE(a_.peering->SetPeers(&context, v1::SetPeersRequest(), &response).ok());
        EXPECT_EQ(ping(a_port, a_.identity, credential), grpc::StatusCode::UNAUTHENTICATED);
    }
}

// An open window stream must not hold up the shutdown: the process has to exit with 0 within 30
// seconds of SIGTERM.
TEST_F(SidecarSharing, AStopWithSharingOnAndAWindowOpenEndsInTheDrain) {
    enable(a_, "Front Desk", "peer-a");
    grpc::ClientContext window_context;
    auto window = open_window(a_, window_context, 600);
    v1::WindowEvent event;
    ASSERT_TRUE(window->Read(&event) && event.has_opened());
    a_.process->signal(SIGTERM);
    EXPECT_EQ(a_.process->wait_exit(30s), 0);
    // What arrives last does not matter here; the loop ends when Read reports the end of the
    // stream.
    while (window->Read(&event)) {
    }
}

// A network the machine reaches through an interface other than the loopback: one end of a veth
// pair holding 10.1.2.3/24, and the default route through it. Both ends stay in this namespace.
void join_a_network() {
    for (const char* command : {
             "ip link add velmarin0 type veth peer name velmarin1",
             "ip addr add 10.1.2.3/24 dev velmarin0",
             "ip link set velmarin0 up",
             "ip link set velmarin1 up",
             "ip route add default via 10.1.2.1 dev velmarin0",
         }) {
        // A fatal assertion returns from this function alone, so the caller wraps the call to stop
        // its test as well.
        ASSERT_EQ(std::system(command), 0) << command;
    }
}

TEST_F(SidecarSharing, EnableListsTheAddressThisMachineIsReachedAt) {
    // Comes before enable, whose response holds the addresses checked below.
    ASSERT_NO_FATAL_FAILURE(join_a_network());
    const auto a = enable(a_, "Front Desk", "peer-a");
    EXPECT_EQ(std::vector<std::string>(a.addresses().begin(), a.addresses().end()),
              std::vector<std::string>{"10.1.2.3"});
}

// Reads until a message matches, handing every message read to `seen`; false when the stream
// ends first.
template <class Match, class Seen>
bool read_until(grpc::ClientReaderInterface<v1::Discovered>& reader, Match match, Seen seen) {
    v1::Discovered found;
    while (reader.Read(&found)) {
        // Runs before match, so the matching message is handed over too; the callers that keep a
        // copy end up with exactly that one.
        seen(found);
        if (match(found)) {
            return true;
        }
    }
    return false;
}

TEST_F(SidecarSharing, EachBrowseShowsTheOtherWorkstationAndNeverItself) {
    const auto watch = [](Sidecar& sidecar, grpc::ClientContext& context) {
        as_owner(context, sidecar);
        context.set_deadline(std::chrono::system_clock::now() + 180s);
        return sidecar.peering->Browse(&context, v1::BrowseRequest());
    };
    // Both browses start before either side announces, so their streams cover the whole course of
    // the test.
    grpc::ClientContext a_context, b_context;
    auto a_browse = watch(a_, a_context);
    auto b_browse = watch(b_, b_context);
    const int a_port = static_cast<int>(enable(a_, "Front Desk", "peer-a").bound_port());
    const int b_port = static_cast<int>(enable(b_, "Back Office", "peer-b").bound_port());
    const std::string a_instance = "Front-Desk-" + std::to_string(a_port);
    const std::string b_instance = "Back-Office-" + std::to_string(b_port);
    // Compares three ways because the messages differ: an announcement shows the display name and
    // port, a withdrawal the instance name and port 0. With port 50051 the instance would be
    // Front-Desk-50051.
    const auto about_a = [&](const v1::Discovered& d) {
        return d.name() == "Front Desk" || d.name() == a_instance ||
               static_cast<int>(d.peer_port()) == a_port;
    };
    const auto about_b = [&](const v1::Discovered& d) {
        return d.name() == "Back Office" || d.name() == b_instance ||
               static_cast<int>(d.peer_port()) == b_port;
    };
    const auto never_b = [&](const v1::Discovered& d) {
        EXPECT_FALSE(about_b(d)) << "B's browse showed B: " << d.ShortDebugString();
    };

    // A has to be seen without a window first, so that the window id awaited later is a change.
    ASSERT_TRUE(read_until(
        *b_browse,
        [&](const auto& d) {
            return d.present() && d.name() == "Front Desk" && d.window_id().empty();
        },
        never_b));

    grpc::ClientContext window_context;
    auto window = open_window(a_, window_context, 600);
    v1::WindowEvent event;
    ASSERT_TRUE(window->Read(&event) && event.has_opened());
    v1::Discovered offering;
    ASSERT_TRUE(read_until(
        *b_browse, [&](const auto& d) { return d.present() && d.window_id() == "7K3Q"; },
        [&](const v1::Discovered& d) {
            never_b(d);
            offering = d;
        }));
    EXPECT_EQ(offering.name(), "Front Desk");
    EXPECT_EQ(offering.peer_port(), static_cast<unsigned>(a_port));

    {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::DisableResponse response;
        ASSERT_TRUE(a_.peering->Disable(&context, v1::DisableRequest(), &response).ok());
    }
    ASSERT_TRUE(window->Read(&event) && event.has_closed());
    EXPECT_EQ(event.closed().reason(), "closed");
    v1::Discovered gone;
    ASSERT_TRUE(read_until(
        *b_browse, [&](const auto& d) { return !d.present(); },
        [&](const v1::Discovered& d) {
            never_b(d);
            gone = d;
        }));
    // A withdrawal is left with the instance name and no port, unlike the offer checked above.
    EXPECT_EQ(gone.name(), a_instance);
    EXPECT_EQ(gone.peer_port(), 0u);

    // A saw B come and go, and in all that time nothing about itself, although it announced,
    // opened a window and withdrew before B did.
    {
        grpc::ClientContext context;
        as_owner(context, b_);
        v1::DisableResponse response;
        ASSERT_TRUE(b_.peering->Disable(&context, v1::DisableRequest(), &response).ok());
    }
    bool saw_b = false;
    // B withdrew last, so reading up to that message takes in what A's browse reported during A's
    // own announcement, window and withdrawal.
    ASSERT_TRUE(read_until(
        *a_browse, [&](const auto& d) { return !d.present() && d.name() == b_instance; },
        [&](const v1::Discovered& d) {
            EXPECT_FALSE(about_a(d)) << "A's browse showed A: " << d.ShortDebugString();
            saw_b = saw_b || (d.present() && d.name() == "Back Office");
        }));
    EXPECT_TRUE(saw_b);

    // Cancelling comes first because a browse goes on until someone ends it, and Finish would wait
    // for that. The statuses are ignored, as a cancelled call does not end in OK.
    a_context.TryCancel();
    b_context.TryCancel();
    window_context.TryCancel();
    a_browse->Finish();
    b_browse->Finish();
    window->Finish();
}

}  // namespace
}  // namespace velmarin

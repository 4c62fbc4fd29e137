#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "held_streams.hpp"
#include "peer_share.hpp"
#include "sidecar_pairing.hpp"
#include "testing/support/wait.hpp"

// The peer listener's few threads, shared: strangers holding Pair streams open do not keep a
// joiner out, and one paired workstation flooding it with deliveries its owner is slow to answer
// leaves room for another paired workstation and for a joiner.
namespace velmarin {
namespace {

using namespace std::chrono_literals;
using sidecar_pairing::DeliveryFlood;
using sidecar_pairing::Owner;
using sidecar_pairing::SidecarSharing;
using velmarin::testing::wait_until;

// Four strangers, each holding 13 Pair streams that never send a hello and opening a new one
// whenever one is ended: past what one address and the listener take.
TEST_F(SidecarSharing, AJoinerPairsAtItsFirstTryBesideHeldAndRefilledPairStreams) {
    std::optional<velmarin::testing::HeldStreams> held;
    const auto credential = pair_b_with_a([&] {
        held.emplace(velmarin::testing::HeldStreams::Options{
            .port = static_cast<int>(a_enabled_.bound_port()),
            .path = "/velmarin.v1.Pairing/Pair",
            .sources = {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"},
            .per_source = 13,
        });
        // Under way once the server has ended streams of theirs and they have opened others.
        ASSERT_TRUE(wait_until([&] { return held->refilled() >= 8; }));
    });
    EXPECT_FALSE(credential.empty());
    EXPECT_GE(held->opened(), 52u);
}

// Three strangers, each holding 4 Pair streams that send a hello naming another window (each
// has its challenge) and nothing more, opening a new one whenever one is ended: every place of
// the listener is taken when the joiner comes.
TEST_F(SidecarSharing, AJoinerPairsAtItsFirstTryBesideHelloedAndRefilledPairStreams) {
    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id("ZZZZ");
    hello.mutable_hello()->set_cert_pem("x");
    std::optional<velmarin::testing::HeldStreams> held;
    const auto credential = pair_b_with_a([&] {
        held.emplace(velmarin::testing::HeldStreams::Options{
            .port = static_cast<int>(a_enabled_.bound_port()),
            .path = "/velmarin.v1.Pairing/Pair",
            .sources = {"127.0.4.1", "127.0.4.2", "127.0.4.3"},
            .per_source = 4,
            .first_message = hello.SerializeAsString(),
        });
        ASSERT_TRUE(wait_until([&] { return held->answered() >= 12; })) << held->answered();
    });
    EXPECT_FALSE(credential.empty());
    // The joiner's exchange took the place of one of theirs.
    EXPECT_TRUE(wait_until([&] { return held->refilled() >= 1; }));
}

TEST_F(SidecarSharing, APeersCallsAndAJoinerAreServedBesideAnotherPeersDeliveryFlood) {
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    set_peers(a_, {{"peer-b", credential}, {"peer-c", "c-calls-a"}});
    auto inbound_context = std::make_unique<grpc::ClientContext>();
    as_owner(*inbound_context, a_);
    inbound_context->set_deadline(std::chrono::system_clock::now() + 600s);
    auto reader = a_.peering->Inbound(inbound_context.get(), v1::InboundRequest());
    reader->WaitForInitialMetadata();
    Owner owner(std::move(reader), std::move(inbound_context));

    const int port = static_cast<int>(a_enabled_.bound_port());
    DeliveryFlood flood(port, a_.identity, "c-calls-a");
    // C has its few deliveries waiting on A's client, and the rest are held at the gate to its
    // opening rate, or refused: by the services (RESOURCE_EXHAUSTED, past its calls or its
    // waiting ones), or by the gate past its streams.
    ASSERT_TRUE(owner.from("peer-c", 4));
    ASSERT_TRUE(wait_until([&] { return flood.ended() >= 60; })) << flood.seen();

    auto handoff = handoff_stub(port, a_.identity);
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + credential);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        v1::PingResponse pong;
        const auto pinged = handoff->Ping(&context, v1::PingRequest(), &pong);
        EXPECT_TRUE(pinged.ok()) << pinged.error_message();
    }
    grpc::ClientContext deliver_context;
    deliver_context.AddMetadata("authorization", "Bearer " + credential);
    deliver_context.set_deadline(std::chrono::system_clock::now() + 90s);
    v1::DeliverRequest request;
    request.set_report_id("report-b");
    v1::DeliverResponse response;
    std::optional<grpc::Status> delivered;
    std::thread delivering(
        [&] { delivered = handoff->Deliver(&deliver_context, request, &response); });
    const auto from_b = owner.from("peer-b", 1);
    if (from_b) {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(from_b->front().call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        EXPECT_TRUE(a_.peering->CompleteDelivery(&context, answer, &ok).ok());
    } else {
        deliver_context.TryCancel();
    }
    delivering.join();
    ASSERT_TRUE(from_b);
    EXPECT_TRUE(delivered->ok()) << delivered->error_message();
    EXPECT_TRUE(response.stored());

    // A joiner, through a window opened again.
    grpc::ClientContext window_context;
    auto window = open_window(a_, window_context, 120, 3);
    v1::WindowEvent event;
    ASSERT_TRUE(window->Read(&event) && event.has_opened());
    EXPECT_FALSE(join_a("peer-d").empty());
}

}  // namespace
}  // namespace velmarin

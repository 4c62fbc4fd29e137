/*
 * Runs the peering RPCs over a loopback gRPC channel, with fakes for the peer browser, the
 * listener, the announcement and the host. A test calls the service through the stub, or with raw
 * bytes where the stub could not send them, and checks the status the client gets. It then looks
 * behind the server, at the fake browser's count of live watches or at the hub inside Sharing, to
 * see that nothing stayed registered. Through that same hub a test plays the inbound attachment
 * and the reading end of a take, so no second machine is needed.
 */
#include "services/peering_service.hpp"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_tokens.hpp"
#include "infra/peer/proof.hpp"
#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "loopback.hpp"
#include "services/peering_server.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/peer_discovery_fake.hpp"
#include "tests/app/fakes/peer_sharing_fakes.hpp"
#include "velmarin/v1/peering.grpc.pb.h"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTokens;
using testing_support::Loopback;

using velmarin::testing::wait_until;

// Members are built in this order and destroyed in reverse, and the order matters: process_stop
// must exist before the tokens taken from it, and server must outlive loopback, which is given its
// address.
struct PeeringServiceTest : ::testing::Test {
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
    std::shared_ptr<app::testing::FakePeerBrowser> browser =
        std::make_shared<app::testing::FakePeerBrowser>();
    // Sharing and the service hold tokens from this one source, so a single request_stop reaches
    // both. A stop cannot be undone, but each test gets a new fixture.
    std::stop_source process_stop;
    std::shared_ptr<Sharing> sharing = std::make_shared<Sharing>(
        Sharing::Parts{
            .hub = std::make_shared<PeerHub>(
                std::make_shared<infra::PairingWindow>(), std::make_shared<infra::PairedPeers>(),
                std::make_shared<app::testing::RecordingAnnouncement>()),
            .listener = std::make_shared<app::testing::FakePeerListener>(),
            .crypto = std::make_shared<infra::PeerCrypto>(),
            .host = std::make_shared<app::testing::FixedSharingHost>(),
        },
        process_stop.get_token());
    PeeringServer server{
        std::make_shared<PeeringService>(browser, sharing, process_stop.get_token()), tokens};
    Loopback loopback{{&server}};
    std::unique_ptr<v1::Peering::Stub> stub = v1::Peering::NewStub(loopback.channel());

    // Must run before the context is handed to a call, since metadata and deadline are read when
    // the call starts. gRPC wants metadata keys in lower case. The deadline turns a call that
    // hangs into a failed one after 30 seconds.
    static void as(grpc::ClientContext& context, const std::string& token) {
        context.AddMetadata("authorization", "Bearer " + token);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
    }
};

TEST_F(PeeringServiceTest, EveryMethodAnswersTheOwnerAlone) {
    browser->feed->close();       // the owner's Browse ends at once
    process_stop.request_stop();  // and so does the owner's Inbound
    // Raw method names let one loop cover unary and streaming calls alike. The list is kept by
    // hand, so a method added to the service is not checked until it is named here.
    const char* methods[] = {"Enable",         "Disable",   "OpenWindow",
                             "SetPeers",       "Inbound",   "CompleteDelivery",
                             "CompleteRecall", "PushAudio", "Browse"};
    for (const char* method : methods) {
        const std::string path = std::string("/velmarin.v1.Peering/") + method;
        SCOPED_TRACE(path);
        // These two tokens must end in the owner-only refusal, not in an authentication failure,
        // so the test also pins that the caller is told why.
        for (const char* stranger : {"Bearer good", "Bearer peer"}) {
            const auto status = testing_support::call_method(loopback.channel(), path, stranger);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
            EXPECT_EQ(status.error_message(),
                      "only the workstation that started this server drives its sharing");
        }
        // The requests carry no useful content, so the owner's call may still fail for another
        // reason. What counts is that it gets past the owner check.
        const auto status = testing_support::call_method(loopback.channel(), path, "Bearer owner");
        EXPECT_NE(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
}

// Calls the check directly, without a server. A missing subject means the bearer check never ran,
// which is a fault of the server and not of the caller, hence INTERNAL instead of
// PERMISSION_DENIED.
TEST(RefuseUnlessOwner, ACallThatMissedTheBearerCheckIsAWiringFault) {
    grpc::ServerContext context;
    const auto refusal = refuse_unless_owner(Call{context, std::nullopt});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(refusal->error_message(), "this call was served without checking who made it");
    // An empty result means no refusal, so the handler may go on.
    EXPECT_FALSE(refuse_unless_owner(Call{context, domain::Subject::owner()}));
}

TEST_F(PeeringServiceTest, ABrowseThatCannotStartIsUnavailableWithTheLibrarysText) {
    // Has to be set before Browse is called, because the failure is met when the watch starts.
    browser->fail_with("Not permitted");
    grpc::ClientContext context;
    as(context, "owner");
    auto reader = stub->Browse(&context, v1::BrowseRequest());
    v1::Discovered discovered;
    // A false Read means the stream ended without a message; the reason is available only from
    // Finish.
    EXPECT_FALSE(reader->Read(&discovered));
    const auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "the network could not be watched: Not permitted");
}

TEST_F(PeeringServiceTest, BrowseSendsEachChangeWithItsTextsMadeValid) {
    // Both changes are queued and the feed closed before the call is made, so the test needs no
    // timing: Browse hands over what is queued and then ends with OK.
    browser->feed->push(app::DiscoveredPeer{.name = "Front Desk",
                                            .window_id = "7K3Q",
                                            .hostname = "reception.local",
                                            .addresses = {"10.0.0.5", "fe80::1"},
                                            .peer_port = 50443,
                                            .present = true});
    // The bytes ff and fe cannot occur in UTF-8, and a protobuf string field must hold valid
    // UTF-8. Each bad byte becomes one U+FFFD, encoded ef bf bd, so two bad bytes give the two
    // replacement characters expected below.
    browser->feed->push(app::DiscoveredPeer{.name = "Bad\xff\xfe", .present = false});
    browser->feed->close();

    grpc::ClientContext context;
    as(context, "owner");
    auto reader = stub->Browse(&context, v1::BrowseRequest());
    std::vector<v1::Discovered> seen;
    for (v1::Discovered discovered; reader->Read(&discovered);) {
        seen.push_back(discovered);
    }
    EXPECT_TRUE(reader->Finish().ok());
    // Fatal on purpose, since the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name(), "Front Desk");
    EXPECT_EQ(seen[0].window_id(), "7K3Q");
    EXPECT_EQ(seen[0].hostname(), "reception.local");
    EXPECT_THAT(seen[0].addresses(), ::testing::ElementsAre("10.0.0.5", "fe80::1"));
    EXPECT_EQ(seen[0].peer_port(), 50443u);
    EXPECT_TRUE(seen[0].present());
    EXPECT_EQ(seen[1].name(), "Bad\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_FALSE(seen[1].present());
}

TEST_F(PeeringServiceTest, ACancelledBrowseEndsItsWatchAtOnceWhileNothingChanges) {
    grpc::ClientContext context;
    as(context, "owner");
    auto reader = stub->Browse(&context, v1::BrowseRequest());
    // Waits until the watch is running. A cancel sent earlier could find alive still at 0, and the
    // check below would pass without proving anything.
    ASSERT_TRUE(wait_until([&] { return *browser->alive == 1; }));
    context.TryCancel();
    // Nothing is ever pushed to the feed, so the cancel itself has to wake the watch.
    EXPECT_TRUE(wait_until([&] { return *browser->alive == 0; }));
    // A synchronous stream must be finished before its reader goes away. The status is ignored, as
    // the client itself cancelled the call.
    reader->Finish();
}

TEST_F(PeeringServiceTest, TheServerStoppingEndsEveryBrowse) {
    grpc::ClientContext context;
    as(context, "owner");
    auto reader = stub->Browse(&context, v1::BrowseRequest());
    ASSERT_TRUE(wait_until([&] { return *browser->alive == 1; }));
    // A stop of the process is an orderly end: the client sees the stream close with OK, unlike a
    // browse that could not start.
    process_stop.request_stop();
    v1::Discovered discovered;
    EXPECT_FALSE(reader->Read(&discovered));
    EXPECT_TRUE(reader->Finish().ok());
    // Checked without waiting, so the watch must be gone by the time the client has its final
    // status.
    EXPECT_EQ(*browser->alive, 0);
}

// What a FetchAudio receives, chunk by chunk, then how it ended.
std::vector<std::string> drain(AudioStream& stream) {
    std::vector<std::string> seen;
    while (true) {
        auto item = stream.next();
        // An item is either a chunk or the final status, and the status ends the loop. The code is
        // written as a number: OK gives "end 0" and UNAVAILABLE gives "end 14".
        if (auto* status = std::get_if<grpc::Status>(&item)) {
            seen.push_back("end " + std::to_string(status->error_code()));
            return seen;
        }
        seen.push_back(std::get<v1::AudioChunkOut>(item).data());
    }
}

TEST_F(PeeringServiceTest, AnEmptyClosingMessageEndsTheTakeAndWhatFollowsIsNotRead) {
    auto& hub = *sharing->hub();
    auto inbound = hub.attach_inbound();
    v1::InboundEvent event;
    // The first id from a new hub is "c1", which the replies below spell out. Taking another id
    // before this line would break the match.
    event.set_call_id(hub.next_call_id());
    auto audio = hub.open_audio(event);
    ASSERT_TRUE(audio);

    grpc::ClientContext context;
    as(context, "owner");
    v1::PushAudioResponse response;
    auto writer = stub->PushAudio(&context, &response);
    // Empty data is the closing mark, so the peer gets "one" and then the end, while the third
    // message is dropped without an error.
    for (const char* data : {"one", "", "after the end"}) {
        v1::AudioReply reply;
        reply.set_call_id("c1");
        reply.set_data(data);
        // The result is not checked, because the server may finish the call before the last
        // message is written.
        writer->Write(reply);
    }
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    EXPECT_EQ(drain(*audio), (std::vector<std::string>{"one", "end 0"}));
    EXPECT_EQ(hub.registered(), 0u);
}

// Messages no AudioReply decodes from: a field longer than what follows, a wire type that does
// not exist.
const std::vector<std::string> kBrokenMessages = {std::string("\x0a\x05"
                                                              "ab"),
                                                  std::string("\x07")};

TEST_F(PeeringServiceTest, AChunkThatDoesNotDecodeFailsTheTakeInsteadOfEndingIt) {
    auto& hub = *sharing->hub();
    auto inbound = hub.attach_inbound();
    for (const auto& broken : kBrokenMessages) {
        v1::InboundEvent event;
        event.set_call_id(hub.next_call_id());
        auto audio = hub.open_audio(event);
        ASSERT_TRUE(audio);
        v1::AudioReply first;
        first.set_call_id(event.call_id());
        first.set_data("abc");
        // Announces 100 bytes while only 3 are sent, so a take that ended normally here would be a
        // short one passed off as whole.
        first.set_total_bytes(100);
        const auto status =
            testing_support::call_method_with(loopback.channel(), "/velmarin.v1.Peering/PushAudio",
                                              "Bearer owner", {first.SerializeAsString(), broken});
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(status.error_message(),
                  "failed to decode Protobuf message: AudioReply: the message is not valid");
        // The peer learns at once that its take was cut short; it never takes 3 bytes of the
        // 100 announced for the whole take.
        const auto seen = drain(*audio);
        // Code 14 is UNAVAILABLE, so the peer can tell a broken take from a finished one, which
        // drains to "end 0".
        EXPECT_EQ(seen.back(), "end 14");
        // The good chunk may or may not be handed over before the failure, so one or two items are
        // both right.
        EXPECT_LE(seen.size(), 2u);
        EXPECT_EQ(hub.registered(), 0u);
    }
    // Inbound's one request is decoded by the gRPC library before the handler runs; it answers
    // with its own text, never OK.
    const auto inbound_status = testing_support::call_method_with(
        loopback.channel(), "/velmarin.v1.Peering/Inbound", "Bearer owner", {kBrokenMessages[0]});
    EXPECT_EQ(inbound_status.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(PeeringServiceTest, AnswersForCallsNobodyWaitsForAreTakenAndGoNowhere) {
    auto& hub = *sharing->hub();
    auto inbound = hub.attach_inbound();
    {
        // A ClientContext serves one call only, so this call gets its own in an inner scope.
        grpc::ClientContext context;
        as(context, "owner");
        v1::CompleteDeliveryRequest request;
        request.set_call_id("c41");
        request.set_stored(true);
        v1::CompleteDeliveryResponse response;
        EXPECT_TRUE(stub->CompleteDelivery(&context, request, &response).ok());
    }
    grpc::ClientContext context;
    as(context, "owner");
    v1::PushAudioResponse response;
    auto writer = stub->PushAudio(&context, &response);
    v1::AudioReply reply;
    reply.set_call_id("c42");
    reply.set_data("nobody asked");
    writer->Write(reply);
    writer->WritesDone();
    // This take is never closed with an empty message, and its id was never issued, yet the push
    // still ends with OK.
    EXPECT_TRUE(writer->Finish().ok());
    // The late answers must not show up as events on the inbound side either.
    EXPECT_FALSE(inbound.try_next());
    EXPECT_EQ(hub.registered(), 0u);
}

}  // namespace
}  // namespace velmarin::services

#include "services/handoff_service.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "fake_tokens.hpp"
#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "loopback.hpp"
#include "services/handoff_server.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/app/fakes/peer_sharing_fakes.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTokens;
using testing_support::Loopback;

// The token "peer" is the paired workstation "p1"; "good" is an enrolled workstation and
// "owner" the owner, neither of which may exchange documents here.
struct HandoffServiceTest : ::testing::Test {
    std::shared_ptr<infra::PairedPeers> peers = std::make_shared<infra::PairedPeers>();
    std::shared_ptr<PeerHub> hub =
        std::make_shared<PeerHub>(std::make_shared<infra::PairingWindow>(), peers,
                                  std::make_shared<app::testing::RecordingAnnouncement>(), 60s);
    std::stop_source process_stop;
    HandoffServer server{std::make_shared<HandoffService>(hub, process_stop.get_token()),
                         std::make_shared<FakeTokens>()};
    Loopback loopback{{&server}};
    std::unique_ptr<v1::Handoff::Stub> stub = v1::Handoff::NewStub(loopback.channel());

    static void as(grpc::ClientContext& context, const std::string& token) {
        context.AddMetadata("authorization", "Bearer " + token);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
    }
};

TEST_F(HandoffServiceTest, OnlyAPairedWorkstationIsServedAndNoCallIdIsTakenForOthers) {
    for (const char* method : {"Deliver", "FetchAudio", "RequestRecall", "Unpair", "Ping"}) {
        const std::string path = std::string("/velmarin.v1.Handoff/") + method;
        SCOPED_TRACE(path);
        for (const char* stranger : {"Bearer good", "Bearer owner"}) {
            const auto status = testing_support::call_method(loopback.channel(), path, stranger);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
            EXPECT_EQ(status.error_message(), "only a paired workstation exchanges documents");
        }
    }
    EXPECT_EQ(hub->next_call_id(), "c1");
}

// One paired workstation holds a share of the listener's calls, however many it sends; another
// is served meanwhile, and the first again once its calls have ended.
TEST_F(HandoffServiceTest, APeerIsRefusedPastItsShareOfCallsAndAnotherIsServed) {
    auto limits = std::make_shared<CallLimits>(CallLimits::Sizes{
        .token_free_calls = 1, .token_free_streams = 1, .per_workstation = 1, .per_peer = 3});
    HandoffServer limited(std::make_shared<HandoffService>(hub, process_stop.get_token()),
                          std::make_shared<FakeTokens>(), limits);
    Loopback limited_loopback{{&limited}};
    auto limited_stub = v1::Handoff::NewStub(limited_loopback.channel());
    auto inbound = hub->attach_inbound();
    const auto deliver = [&](const std::string& token) {
        grpc::ClientContext context;
        as(context, token);
        v1::DeliverRequest request;
        request.set_report_id("report-1");
        v1::DeliverResponse response;
        return limited_stub->Deliver(&context, request, &response);
    };
    const auto ping = [&](const std::string& token) {
        grpc::ClientContext context;
        as(context, token);
        v1::PingResponse response;
        return limited_stub->Ping(&context, v1::PingRequest(), &response);
    };
    std::vector<std::future<grpc::Status>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::async(std::launch::async, [&] { return deliver("peer"); }));
        ASSERT_TRUE(inbound.next());
    }
    const auto refused = ping("peer");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(),
              "this workstation already has 3 calls of yours open, as many as it takes from one "
              "workstation; try again once one has closed");
    EXPECT_TRUE(ping("other-peer").ok());
    auto other = std::async(std::launch::async, [&] { return deliver("other-peer"); });
    auto event = inbound.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->peer_id(), "p2");
    hub->complete(event->call_id(), PeerAnswer{.outcome = true});
    EXPECT_TRUE(other.get().ok());

    for (const char* call_id : {"c1", "c2", "c3"}) {
        hub->complete(call_id, PeerAnswer{.outcome = true});
    }
    for (auto& call : held) {
        EXPECT_TRUE(call.get().ok());
    }
    EXPECT_TRUE(ping("peer").ok());
}

TEST(HandoffService, ACallThatMissedTheBearerCheckIsAWiringFault) {
    auto hub = std::make_shared<PeerHub>(std::make_shared<infra::PairingWindow>(),
                                         std::make_shared<infra::PairedPeers>(),
                                         std::make_shared<app::testing::RecordingAnnouncement>());
    HandoffService service(hub, {});
    grpc::ServerContext context;
    Call call{context, std::nullopt};
    v1::PingResponse response;
    const auto status = service.ping(call, v1::PingRequest(), response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "this call was served without checking who made it");
}

TEST_F(HandoffServiceTest, BlankNamesAreRefusedBeforeACallIdIsTakenAndNothingIsForwarded) {
    auto inbound = hub->attach_inbound();
    {
        grpc::ClientContext context;
        as(context, "peer");
        v1::DeliverRequest request;
        request.set_report_id(" \t ");
        request.set_sealed("sealed");
        v1::DeliverResponse response;
        const auto status = stub->Deliver(&context, request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "a delivery names its document");
    }
    const struct {
        const char* report;
        const char* take;
    } blanks[] = {{"", "take-1"}, {"report-1", "  "}, {"\n", ""}};
    for (const auto& blank : blanks) {
        grpc::ClientContext context;
        as(context, "peer");
        v1::FetchAudioRequest request;
        request.set_report_id(blank.report);
        request.set_take_id(blank.take);
        request.set_digest("d");
        auto reader = stub->FetchAudio(&context, request);
        v1::AudioChunkOut chunk;
        EXPECT_FALSE(reader->Read(&chunk));
        const auto status = reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(),
                  "a request for audio names the document and the take it belongs to");
    }
    EXPECT_FALSE(inbound.try_next());
    EXPECT_EQ(hub->next_call_id(), "c1");
}

TEST_F(HandoffServiceTest, ARefusedCallStillUsedItsIdAndWhatIsForwardedIsTheRequestAsSent) {
    {
        grpc::ClientContext context;
        as(context, "peer");
        v1::DeliverRequest request;
        request.set_report_id("report-1");
        v1::DeliverResponse response;
        const auto status = stub->Deliver(&context, request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "this workstation is not open to take a document");
    }
    auto inbound = hub->attach_inbound();
    auto recalled = std::async(std::launch::async, [&] {
        grpc::ClientContext context;
        as(context, "peer");
        v1::RequestRecallResponse response;
        return stub->RequestRecall(&context, v1::RequestRecallRequest(), &response);
    });
    auto event = inbound.next();
    ASSERT_TRUE(event && event->has_recall());
    EXPECT_EQ(event->call_id(), "c2");
    EXPECT_EQ(event->peer_id(), "p1");
    EXPECT_EQ(event->recall().report_id(), "");
    hub->complete("c2", PeerAnswer{.outcome = false});
    EXPECT_TRUE(recalled.get().ok());

    grpc::ClientContext context;
    as(context, "peer");
    v1::FetchAudioRequest request;
    request.set_report_id("report-1");
    request.set_take_id("take-1");
    auto reader = stub->FetchAudio(&context, request);
    event = inbound.next();
    ASSERT_TRUE(event && event->has_fetch_audio());
    EXPECT_EQ(event->call_id(), "c3");
    EXPECT_EQ(event->fetch_audio().SerializeAsString(), request.SerializeAsString());
    hub->end_audio("c3");
    v1::AudioChunkOut chunk;
    EXPECT_FALSE(reader->Read(&chunk));
    EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(HandoffServiceTest, UnpairWithoutInboundIsAnsweredAndLoggedAndTheListStays) {
    peers->replace({app::KnownPeer{
        .peer_id = domain::PeerId("p1"), .inbound_token = domain::Sensitive("t"), .name = "B"}});
    auto sink = app::testing::FakeLogSink::install();
    grpc::ClientContext context;
    as(context, "peer");
    v1::UnpairResponse response;
    EXPECT_TRUE(stub->Unpair(&context, v1::UnpairRequest(), &response).ok());
    const auto events = sink->with_message("a paired workstation left");
    app::testing::FakeLogSink::uninstall();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "velmarin_grpc::handoff");
    EXPECT_EQ(events[0].field("peer"), "p1");
    EXPECT_EQ(peers->count(), 1u);
    EXPECT_EQ(hub->next_call_id(), "c1");
}

TEST_F(HandoffServiceTest, PingAnswersTheNameSharingIsOnUnder) {
    const auto ping = [&] {
        grpc::ClientContext context;
        as(context, "peer");
        v1::PingResponse response;
        EXPECT_TRUE(stub->Ping(&context, v1::PingRequest(), &response).ok());
        return response.name();
    };
    EXPECT_EQ(ping(), "");
    hub->set_identity(SharingIdentity{.self_peer_id = "peer-a", .name = "Front Desk"});
    EXPECT_EQ(ping(), "Front Desk");
    hub->disable();
    EXPECT_EQ(ping(), "");
}

TEST_F(HandoffServiceTest, TheServerStoppingEndsAWaitingDelivery) {
    auto inbound = hub->attach_inbound();
    auto delivered = std::async(std::launch::async, [&] {
        grpc::ClientContext context;
        as(context, "peer");
        v1::DeliverRequest request;
        request.set_report_id("report-1");
        v1::DeliverResponse response;
        return stub->Deliver(&context, request, &response);
    });
    ASSERT_TRUE(inbound.next());
    process_stop.request_stop();
    const auto status = delivered.get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(hub->registered(), 0u);
}

}  // namespace
}  // namespace velmarin::services

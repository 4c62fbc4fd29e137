#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sidecar_pairing.hpp"
#include "testing/support/wait.hpp"

namespace velmarin {
namespace {

using namespace std::chrono_literals;
using sidecar_pairing::SidecarSharing;

constexpr auto kAnswerTime = 6s;

// The status a call ended with, as one comparable text.
std::string ended(grpc::StatusCode code, const std::string& text = "") {
    return "ended " + std::to_string(code) + ": " + text;
}
std::string ended(const grpc::Status& status) {
    return ended(status.error_code(), status.error_message());
}

const std::string kSealed = std::string("SEALED-ENVELOPE\x00\x01\xff", 18);

// B's client hands reports to A and fetches audio from it; A's client answers on its Inbound
// stream. A's answer time is cut short so that a silent client is noticed within seconds.
class SidecarHandoff : public SidecarSharing {
  protected:
    std::map<std::string, std::string> extra_env() const override {
        return {{"VELMARIN_TEST_PEER_ANSWER_MS", std::to_string(kAnswerTime / 1ms)}};
    }

    void SetUp() override {
        SidecarSharing::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        credential_ = pair_b_with_a();
        ASSERT_FALSE(credential_.empty());
        a_port_ = static_cast<int>(a_enabled_.bound_port());
    }

    // A's client's Inbound stream, once forwarded calls reach it.
    struct Inbound {
        std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
        std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> reader;

        std::optional<v1::InboundEvent> next() {
            v1::InboundEvent event;
            if (!reader->Read(&event)) {
                return std::nullopt;
            }
            return event;
        }
    };
    Inbound open_inbound() {
        Inbound inbound;
        as_owner(*inbound.context, a_);
        inbound.reader = a_.peering->Inbound(inbound.context.get(), v1::InboundRequest());
        inbound.reader->WaitForInitialMetadata();
        return inbound;
    }

    // B's client calling A's Handoff with the credential A minted for it.
    void as_b(grpc::ClientContext& context, const std::string& token = "") const {
        context.AddMetadata("authorization", "Bearer " + (token.empty() ? credential_ : token));
        context.set_deadline(std::chrono::system_clock::now() + 90s);
    }

    std::future<std::pair<grpc::Status, v1::DeliverResponse>> deliver(v1::DeliverRequest request) {
        return std::async(std::launch::async, [this, request] {
            auto handoff = handoff_stub(a_port_, a_.identity);
            grpc::ClientContext context;
            as_b(context);
            v1::DeliverResponse response;
            auto status = handoff->Deliver(&context, request, &response);
            return std::pair(status, response);
        });
    }

    std::future<std::pair<grpc::Status, v1::RequestRecallResponse>> recall(std::string report) {
        return std::async(std::launch::async, [this, report] {
            auto handoff = handoff_stub(a_port_, a_.identity);
            grpc::ClientContext context;
            as_b(context);
            v1::RequestRecallRequest request;
            request.set_report_id(report);
            v1::RequestRecallResponse response;
            auto status = handoff->RequestRecall(&context, request, &response);
            return std::pair(status, response);
        });
    }

    // What B's FetchAudio received, and how it ended.
    struct Fetched {
        std::vector<v1::AudioChunkOut> chunks;
        grpc::Status status;
    };
    // `first_chunk` is fulfilled once the first chunk has arrived.
    std::future<Fetched> fetch_audio(std::promise<void>* first_chunk = nullptr) {
        return std::async(std::launch::async, [this, first_chunk] {
            auto handoff = handoff_stub(a_port_, a_.identity);
            grpc::ClientContext context;
            as_b(context);
            v1::FetchAudioRequest request;
            request.set_report_id("report-7");
            request.set_take_id("take-2");
            auto reader = handoff->FetchAudio(&context, request);
            Fetched fetched;
            for (v1::AudioChunkOut chunk; reader->Read(&chunk);) {
                fetched.chunks.push_back(chunk);
                if (first_chunk != nullptr && fetched.chunks.size() == 1) {
                    first_chunk->set_value();
                }
            }
            fetched.status = reader->Finish();
            return fetched;
        });
    }

    // A's client pushing audio for forwarded FetchAudio calls.
    struct Push {
        std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
        v1::PushAudioResponse response;
        std::unique_ptr<grpc::ClientWriter<v1::AudioReply>> writer;
    };
    Push push_audio() {
        Push push;
        as_owner(*push.context, a_);
        push.writer = a_.peering->PushAudio(push.context.get(), &push.response);
        return push;
    }

    static v1::AudioReply reply(const std::string& call_id, const std::string& data) {
        v1::AudioReply message;
        message.set_call_id(call_id);
        message.set_data(data);
        return message;
    }

    void complete_delivery(const std::string& call_id, bool stored, const std::string& refused) {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::CompleteDeliveryRequest request;
        request.set_call_id(call_id);
        request.set_stored(stored);
        request.set_refused(refused);
        v1::CompleteDeliveryResponse response;
        EXPECT_TRUE(a_.peering->CompleteDelivery(&context, request, &response).ok());
    }

    std::string a_log() const { return e2e::read_file(dir_.path() / "a-stderr.txt"); }

    std::string credential_;
    int a_port_ = 0;
};

TEST_F(SidecarHandoff, DeliveriesAndRecallsReachTheClientAndItsAnswersGoBackUnchanged) {
    auto inbound = open_inbound();
    v1::DeliverRequest request;
    request.set_report_id("report-7");
    request.set_handoff_number(3);
    request.set_kind("letter");
    request.set_sealed(kSealed);
    auto stored = deliver(request);
    auto event = inbound.next();
    ASSERT_TRUE(event && event->has_deliver());
    EXPECT_EQ(event->call_id(), "c1");
    EXPECT_EQ(event->peer_id(), "peer-b");
    EXPECT_EQ(event->deliver().SerializeAsString(), request.SerializeAsString());
    complete_delivery("c1", true, "");
    auto [status, response] = stored.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.stored());

    // A refusal wins over `stored`, in the client's own words.
    auto refused = deliver(request);
    event = inbound.next();
    ASSERT_TRUE(event && event->has_deliver());
    EXPECT_EQ(event->call_id(), "c2");
    complete_delivery("c2", true, "Dieser Bericht wurde schon abgelegt.");
    EXPECT_EQ(ended(refused.get().first),
              ended(grpc::StatusCode::FAILED_PRECONDITION, "Dieser Bericht wurde schon abgelegt."));

    auto returned = recall("report-7");
    event = inbound.next();
    ASSERT_TRUE(event && event->has_recall());
    EXPECT_EQ(event->recall().report_id(), "report-7");
    {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::CompleteRecallRequest answer;
        answer.set_call_id(event->call_id());
        answer.set_returned_now(true);
        v1::CompleteRecallResponse ok;
        EXPECT_TRUE(a_.peering->CompleteRecall(&context, answer, &ok).ok());
    }
    auto [recall_status, recall_response] = returned.get();
    EXPECT_TRUE(recall_status.ok()) << recall_status.error_message();
    EXPECT_TRUE(recall_response.returned_now());

    auto refused_recall = recall("report-8");
    event = inbound.next();
    ASSERT_TRUE(event && event->has_recall());
    {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::CompleteRecallRequest answer;
        answer.set_call_id(event->call_id());
        answer.set_refused("that report is being edited");
        v1::CompleteRecallResponse ok;
        EXPECT_TRUE(a_.peering->CompleteRecall(&context, answer, &ok).ok());
    }
    EXPECT_EQ(ended(refused_recall.get().first),
              ended(grpc::StatusCode::FAILED_PRECONDITION, "that report is being edited"));

    auto handoff = handoff_stub(a_port_, a_.identity);
    {
        grpc::ClientContext context;
        as_b(context);
        v1::UnpairResponse response;
        EXPECT_TRUE(handoff->Unpair(&context, v1::UnpairRequest(), &response).ok());
        event = inbound.next();
        ASSERT_TRUE(event);
        EXPECT_TRUE(event->has_unpaired());
        EXPECT_EQ(event->peer_id(), "peer-b");
    }
    {
        grpc::ClientContext context;
        as_b(context);
        v1::PingResponse response;
        EXPECT_TRUE(handoff->Ping(&context, v1::PingRequest(), &response).ok());
        EXPECT_EQ(response.name(), "Front Desk");
    }
    {
        grpc::ClientContext context;
        as_b(context, a_.token);
        v1::PingResponse response;
        EXPECT_EQ(handoff->Ping(&context, v1::PingRequest(), &response).error_code(),
                  grpc::StatusCode::UNAUTHENTICATED);
    }
    // The log is written by a thread of its own: wait for it to catch up.
    EXPECT_TRUE(velmarin::testing::wait_until([&] {
        return a_log().find("a paired workstation left") != std::string::npos;
    })) << a_log();
    EXPECT_EQ(a_log().find("SEALED-ENVELOPE"), std::string::npos);
}

TEST_F(SidecarHandoff, AFetchCarriesThePushedChunksInOrderOrTheClientsRefusal) {
    auto inbound = open_inbound();
    auto fetched = fetch_audio();
    auto event = inbound.next();
    ASSERT_TRUE(event && event->has_fetch_audio());
    EXPECT_EQ(event->fetch_audio().report_id(), "report-7");
    EXPECT_EQ(event->fetch_audio().take_id(), "take-2");
    EXPECT_EQ(event->fetch_audio().digest(), "");
    {
        auto push = push_audio();
        auto first = reply(event->call_id(), "one");
        first.set_total_bytes(11);
        first.set_format("opus");
        first.set_sample_rate(16000);
        ASSERT_TRUE(push.writer->Write(first));
        ASSERT_TRUE(push.writer->Write(reply(event->call_id(), "two")));
        ASSERT_TRUE(push.writer->Write(reply(event->call_id(), "three")));
        push.writer->WritesDone();
        EXPECT_TRUE(push.writer->Finish().ok());
    }
    auto audio = fetched.get();
    EXPECT_TRUE(audio.status.ok()) << audio.status.error_message();
    ASSERT_EQ(audio.chunks.size(), 3u);
    EXPECT_EQ(audio.chunks[0].data(), "one");
    EXPECT_EQ(audio.chunks[0].total_bytes(), 11u);
    EXPECT_EQ(audio.chunks[0].format(), "opus");
    EXPECT_EQ(audio.chunks[0].sample_rate(), 16000u);
    EXPECT_EQ(audio.chunks[1].data(), "two");
    EXPECT_EQ(audio.chunks[2].data(), "three");

    auto refused = fetch_audio();
    event = inbound.next();
    ASSERT_TRUE(event && event->has_fetch_audio());
    {
        auto push = push_audio();
        auto refusal = reply(event->call_id(), "");
        refusal.set_refused("that take does not belong to you");
        ASSERT_TRUE(push.writer->Write(refusal));
        push.writer->WritesDone();
        EXPECT_TRUE(push.writer->Finish().ok());
    }
    EXPECT_EQ(ended(refused.get().status),
              ended(grpc::StatusCode::NOT_FOUND, "that take does not belong to you"));
}

TEST_F(SidecarHandoff, WithoutInboundOrOnceSharingIsOffADeliveryIsUnavailable) {
    v1::DeliverRequest request;
    request.set_report_id("report-7");
    EXPECT_EQ(
        ended(deliver(request).get().first),
        ended(grpc::StatusCode::UNAVAILABLE, "this workstation is not open to take a document"));

    auto inbound = open_inbound();
    auto waiting = deliver(request);
    ASSERT_TRUE(inbound.next());
    {
        grpc::ClientContext context;
        as_owner(context, a_);
        v1::DisableResponse response;
        ASSERT_TRUE(a_.peering->Disable(&context, v1::DisableRequest(), &response).ok());
    }
    EXPECT_EQ(ended(waiting.get().first), ended(grpc::StatusCode::UNAVAILABLE,
                                                "this workstation is not open to take a document"));
}

TEST_F(SidecarHandoff, AFetchNobodyAnswersRunsOutAndALatePushForwardsNothing) {
    auto inbound = open_inbound();
    auto fetched = fetch_audio();
    auto event = inbound.next();
    ASSERT_TRUE(event && event->has_fetch_audio());
    auto audio = fetched.get();
    EXPECT_EQ(ended(audio.status), ended(grpc::StatusCode::DEADLINE_EXCEEDED,
                                         "this workstation did not answer in time"));
    EXPECT_TRUE(audio.chunks.empty());

    auto push = push_audio();
    ASSERT_TRUE(push.writer->Write(reply(event->call_id(), "too late")));
    push.writer->WritesDone();
    EXPECT_TRUE(push.writer->Finish().ok());
}

TEST_F(SidecarHandoff, AnUploadCutOffAfterOneChunkEndsItsFetchAsUnavailable) {
    auto inbound = open_inbound();
    std::promise<void> first_chunk;
    auto arrived = first_chunk.get_future();
    auto fetched = fetch_audio(&first_chunk);
    auto event = inbound.next();
    ASSERT_TRUE(event && event->has_fetch_audio());
    auto push = push_audio();
    auto first = reply(event->call_id(), "one");
    first.set_total_bytes(300);
    ASSERT_TRUE(push.writer->Write(first));
    ASSERT_EQ(arrived.wait_for(60s), std::future_status::ready);
    push.context->TryCancel();
    auto audio = fetched.get();
    EXPECT_EQ(ended(audio.status), ended(grpc::StatusCode::UNAVAILABLE,
                                         "this workstation is not open to take a document"));
    ASSERT_EQ(audio.chunks.size(), 1u);
    EXPECT_EQ(audio.chunks[0].data(), "one");
}

// The default answer time: only the stop ends what is open.
using SidecarHandoffStop = SidecarSharing;

TEST_F(SidecarHandoffStop, AStopWithInboundAndAFetchOpenEndsInTheDrain) {
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    grpc::ClientContext inbound_context;
    as_owner(inbound_context, a_);
    auto inbound = a_.peering->Inbound(&inbound_context, v1::InboundRequest());
    inbound->WaitForInitialMetadata();

    auto handoff = handoff_stub(static_cast<int>(a_enabled_.bound_port()), a_.identity);
    grpc::ClientContext fetch_context;
    fetch_context.AddMetadata("authorization", "Bearer " + credential);
    fetch_context.set_deadline(std::chrono::system_clock::now() + 90s);
    v1::FetchAudioRequest request;
    request.set_report_id("report-7");
    request.set_take_id("take-2");
    auto fetch = handoff->FetchAudio(&fetch_context, request);
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event) && event.has_fetch_audio());

    const auto stopping = std::chrono::steady_clock::now();
    a_.process->signal(SIGTERM);
    EXPECT_EQ(a_.process->wait_exit(30s), 0);
    // The drain window is 5 s; a stop that waited for the two minutes of a fetch would show.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
    EXPECT_FALSE(inbound->Read(&event));
    v1::AudioChunkOut chunk;
    EXPECT_FALSE(fetch->Read(&chunk));
}

}  // namespace
}  // namespace velmarin

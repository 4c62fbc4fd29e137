/*
 * Drives the relay service end to end over a loopback gRPC channel, with fakes for the store, the
 * blobs, the devices, the wall clock and the tokens. Tests make calls as one workstation or
 * another through the stub and look at the hub and the fakes directly for what the server holds.
 * Where a write must block or fail at an exact moment, the handler's attach is run on a thread
 * with a writer the test controls. The server may go on working after a client has heard its
 * answer, so effects of that kind are awaited rather than checked once.
 */
#include "services/relay_service.hpp"
#include "services/share_refusals.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "app/port/pairing_window.hpp"
#include "loopback.hpp"
#include "services/message_limit.hpp"
#include "services/relay_server.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/identity_fake.hpp"
#include "tests/app/fakes/relay_fake.hpp"
#include "velmarin/v1/relay.grpc.pb.h"

namespace velmarin::services {
namespace {

using app::testing::FakeClock;
using app::testing::FakeDeviceRegistry;
using app::testing::FakeRelayBlobs;
using app::testing::FakeRelayStore;
using app::testing::FakeTokenAuthority;
using domain::DeviceId;
using testing_support::Loopback;
using velmarin::testing::wait_until;
using namespace std::chrono_literals;

// An Attach of `device` served on a thread of its own through `writer`, which the test holds
// back: let go and joined on every way out of the test, a failed assertion included.
template <typename Writer>
class AttachOn {
  public:
    // The thread starts in the initialiser list and uses writer_ and context_ at once, so thread_
    // has to stay the last member. The handler is used by reference and must outlive this object;
    // the device is copied, since the argument may be gone before the thread reads it.
    AttachOn(RelayService& handler, const DeviceId& device, Writer& writer)
        : writer_(writer), thread_([this, &handler, device] {
              Call call{.context = context_, .subject = domain::Subject::device(device)};
              (void)handler.attach(call, v1::AttachRequest(), writer_);
          }) {}
    // Not copyable, because the thread holds `this` and works with this object's own context and
    // writer.
    AttachOn(const AttachOn&) = delete;
    AttachOn& operator=(const AttachOn&) = delete;
    ~AttachOn() {
        // Release comes before the join: the attach may be blocked inside Write, and joining first
        // would wait for a thread that nothing lets go. The writer has to be declared before this
        // object, so that it is still alive here.
        writer_.release();
        thread_.join();
    }

  private:
    Writer& writer_;
    // Belongs to no real call; it is here because the handler's Call needs a context.
    grpc::ServerContext context_;
    std::thread thread_;
};

class RelayServiceTest : public ::testing::Test {
  protected:
    // Enrolled in the order Alpha, Beta, Gamma and listed newest first, so c_ is Gamma, b_ is Beta
    // and a_ is Alpha. Only a_ and b_ are paired; c_ is the stranger, and a test that needs it as
    // a partner pairs it itself.
    void SetUp() override {
        for (const char* name : {"Alpha", "Beta", "Gamma"}) {
            devices_->enrol(app::NewDevice{.hwid = name, .name = name, .now = clock_->now()});
        }
        const auto listed = devices_->list().value();  // newest first
        c_ = listed[0].id;
        b_ = listed[1].id;
        a_ = listed[2].id;
        ASSERT_TRUE(store_->pair(a_, b_));
        serve(60s);
    }

    // Serves the relay anew, with uploads given up after `idle` without a message; the slowest
    // link is taken to be so fast that no message adds to it.
    void serve(std::chrono::seconds idle) {
        // Taken down from the client inwards: the loopback holds a plain pointer to the server, so
        // it must go before the server does. The store, the blobs, the tokens and the hub are
        // kept, so what was queued or left survives a restart. The envelope bounds are read while
        // building, so a change to envelope_bounds_ takes effect only at the next serve().
        stub_.reset();
        loopback_.reset();
        server_.reset();
        handler_ = std::make_shared<RelayService>(RelayServicePorts{
            .hub = hub_,
            .store = store_,
            .blobs = blobs_,
            .devices = devices_,
            .relay = std::make_shared<app::RelayUseCase>(
                store_, blobs_, clock_, [] { return std::chrono::steady_clock::now(); },
                envelope_bounds_),
            .clock = clock_,
            .idle = idle,
            .slowest_link = std::numeric_limits<std::uint64_t>::max(),
        });
        server_ = std::make_unique<RelayServer>(handler_, tokens_);
        loopback_ = std::make_unique<Loopback>(std::vector<grpc::Service*>{server_.get()});
        stub_ = v1::Relay::NewStub(loopback_->channel());
    }

    // Issues a token for each call, so tests can switch workstation from one call to the next
    // without keeping tokens.
    std::unique_ptr<grpc::ClientContext> as(const DeviceId& device) {
        return with_token(tokens_->issue(domain::Subject::device(device))->token);
    }
    // The deadline bounds streams as well as single calls: one that would otherwise wait for good
    // ends the test with a failure after 30 s.
    std::unique_ptr<grpc::ClientContext> with_token(const std::string& token) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token);
        context->set_deadline(std::chrono::system_clock::now() + 30s);
        return context;
    }

    // The sealed bytes start with a zero, so their length is given: two control bytes and six
    // letters make 8. Built from the literal alone, the string would stop at the zero and be
    // empty. Deliveries with the same report name share an id, so a test that wants several
    // envelopes kept has to vary it.
    v1::RelayDeliverRequest delivery(const DeviceId& to, std::string report = "report-1") {
        v1::RelayDeliverRequest request;
        request.set_peer_id(to.text());
        request.mutable_deliver()->set_report_id(std::move(report));
        request.mutable_deliver()->set_handoff_number(1);
        request.mutable_deliver()->set_kind("handoff");
        request.mutable_deliver()->set_sealed(std::string("\x00\x01sealed", 8));
        return request;
    }

    // Uploads `size` bytes for `to` in chunks of `chunk`, announcing `announced`.
    grpc::Status put(const DeviceId& from, const DeviceId& to, std::uint64_t announced,
                     std::size_t size, std::size_t chunk = 100'000, std::string take = "take-1") {
        // Only the first message announces the total, while the take's keys go with each one. An
        // upload of 600,000 bytes in chunks of 100,000 makes six messages. The result is the
        // server's final status, whether the upload was read to its end or cut off.
        auto context = as(from);
        v1::PutAudioResponse response;
        auto writer = stub_->PutAudio(context.get(), &response);
        std::size_t sent = 0;
        bool first = true;
        // Runs at least once, so an upload of no bytes still sends its keys and its announced
        // size.
        while (first || sent < size) {
            v1::PutAudioRequest message;
            message.set_peer_id(to.text());
            message.set_report_id("report-1");
            message.set_take_id(take);
            message.set_digest("digest");
            if (first) {
                message.set_total_bytes(announced);
            }
            const auto n = std::min(chunk, size - sent);
            std::string bytes(n, '\0');
            for (std::size_t i = 0; i < n; ++i) {
                // Each byte is its offset modulo 251. That divides neither 100,000 nor 262,144, so
                // a chunk put in the wrong place would not carry the bytes expected there.
                bytes[i] = static_cast<char>((sent + i) % 251);
            }
            message.set_sealed(bytes);
            sent += n;
            first = false;
            // A failed write means that the server has already ended the call; the reason comes
            // from Finish below, not from here.
            if (!writer->Write(message)) {
                break;
            }
        }
        writer->WritesDone();
        return writer->Finish();
    }

    app::EnvelopeRoom::Bounds envelope_bounds_ = app::EnvelopeRoom::kBounds;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<FakeRelayStore> store_ = std::make_shared<FakeRelayStore>(clock_);
    std::shared_ptr<FakeRelayBlobs> blobs_ = std::make_shared<FakeRelayBlobs>();
    std::shared_ptr<FakeDeviceRegistry> devices_ = std::make_shared<FakeDeviceRegistry>();
    std::shared_ptr<FakeTokenAuthority> tokens_ = std::make_shared<FakeTokenAuthority>();
    std::shared_ptr<RelayHub> hub_ = std::make_shared<RelayHub>();
    std::shared_ptr<RelayService> handler_;
    std::unique_ptr<RelayServer> server_;
    std::unique_ptr<Loopback> loopback_;
    std::unique_ptr<v1::Relay::Stub> stub_;
    DeviceId a_, b_, c_;
};

TEST_F(RelayServiceTest, OnlyAnEnrolledWorkstationMayCall) {
    // Both tokens are valid ones, so the refusal is about the kind of caller and not about its
    // sign-in: PERMISSION_DENIED and not UNAUTHENTICATED.
    for (const auto& subject :
         {domain::Subject::owner(), domain::Subject::peer(domain::PeerId("p"))}) {
        auto context = with_token(tokens_->issue(subject)->token);
        v1::DeliverResponse response;
        auto status = stub_->Deliver(context.get(), delivery(b_), &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), "only an enrolled workstation can hand a report over");
    }
}

TEST_F(RelayServiceTest, TheRouteIsCheckedInItsOrder) {
    struct Case {
        const char* name;
        std::string peer;
        bool store_down;
        grpc::StatusCode code;
        std::string text;
    };
    // The store is asked only after the two checks that need no store; it is down for them.
    const std::vector<Case> cases = {
        {"not paired", c_.text(), false, grpc::StatusCode::PERMISSION_DENIED,
         "this workstation is not paired with that one"},
        {"nobody", "", true, grpc::StatusCode::INVALID_ARGUMENT, "this call names no workstation"},
        {"itself", a_.text(), true, grpc::StatusCode::PERMISSION_DENIED,
         "a workstation cannot hand a report to itself"},
        {"store down", b_.text(), true, grpc::StatusCode::UNAVAILABLE, "database is locked"},
    };
    for (const auto& c : cases) {
        // With the store failing, "nobody" and "itself" still get their own refusals, which shows
        // that they are decided before the store is asked; the last case passes both checks and
        // meets the failure. "not paired" is listed first because it needs the store's real
        // answer.
        if (c.store_down) {
            store_->fail("are_paired", domain::StoreError::unavailable("database is locked"));
        }
        auto context = as(a_);
        v1::RelayPingRequest ping;
        ping.set_peer_id(c.peer);
        v1::PingResponse response;
        auto status = stub_->Ping(context.get(), ping, &response);
        EXPECT_EQ(status.error_code(), c.code) << c.name;
        EXPECT_EQ(status.error_message(), c.text) << c.name;
    }
}

TEST_F(RelayServiceTest, ADeliveryReachesAnAttachedWorkstationAndOnlyItsAnswerCounts) {
    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    // Without this wait the delivery could be routed before the attach is registered, and would be
    // queued instead of handed over live.
    ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); }));
    // Deliver does not return until the recipient completes the call, so it needs a thread of its
    // own while the test reads the event and answers it.
    auto delivered = std::async(std::launch::async, [&] {
        auto context = as(a_);
        v1::DeliverResponse response;
        auto status = stub_->Deliver(context.get(), delivery(b_), &response);
        return std::pair(status, response);
    });
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_EQ(event.peer_id(), a_.text());
    EXPECT_EQ(event.deliver().sealed(), std::string("\x00\x01sealed", 8));

    v1::CompleteDeliveryRequest forged;
    forged.set_call_id(event.call_id());
    forged.set_refused("forged");
    v1::CompleteDeliveryResponse ok;
    // A workstation that was not called gets OK for its completion too, but the answer is dropped:
    // the sender's status below comes from b_ and not from this refusal.
    EXPECT_TRUE(stub_->CompleteDelivery(as(c_).get(), forged, &ok).ok());

    v1::CompleteDeliveryRequest answer;
    answer.set_call_id(event.call_id());
    answer.set_stored(true);
    EXPECT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    auto [status, response] = delivered.get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.stored());
    // A delivery answered live does not pass through the queue.
    EXPECT_TRUE(store_->envelopes().empty());
    attach_context->TryCancel();
}

TEST_F(RelayServiceTest, AnEnvelopeWaitsForAWorkstationThatIsAwayAndIsHandedOverOnAttach) {
    // The same report is sent twice. The first is queued and says stored; the second finds it
    // there already and says not stored, though the call itself succeeds, so one envelope remains.
    for (bool expected : {true, false}) {
        v1::DeliverResponse response;
        ASSERT_TRUE(stub_->Deliver(as(a_).get(), delivery(b_), &response).ok());
        EXPECT_EQ(response.stored(), expected);
    }
    ASSERT_EQ(store_->envelopes().size(), 1u);

    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_EQ(event.peer_id(), a_.text());
    EXPECT_EQ(event.deliver().report_id(), "report-1");
    v1::CompleteDeliveryRequest answer;
    answer.set_call_id(event.call_id());
    answer.set_stored(true);
    v1::CompleteDeliveryResponse ok;
    ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    // The envelope leaves the queue only after the workstation's completion, on the server's side
    // of the stream, hence the wait.
    EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
    attach_context->TryCancel();
}

TEST_F(RelayServiceTest, ALongQueueIsHandedOverInOrderAPageAtATime) {
    // Five pages' worth of envelopes for a workstation that is away.
    constexpr int kEnvelopes = 40;
    // An eighth of a page in sealed bytes alone. The ids count too, so a page holds at most eight
    // of these and the 40 need five pages or more.
    const std::string sealed(RelayService::kDrainPage.bytes / 8, 's');
    for (int i = 0; i < kEnvelopes; ++i) {
        auto request = delivery(b_, "report-" + std::to_string(i));
        request.mutable_deliver()->set_sealed(sealed);
        v1::DeliverResponse response;
        ASSERT_TRUE(stub_->Deliver(as(a_).get(), request, &response).ok()) << i;
        ASSERT_TRUE(response.stored());
    }

    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    // Each envelope is completed before the next is read, because the hand-over offers one and
    // waits for its answer before it goes on.
    for (int i = 0; i < kEnvelopes; ++i) {
        v1::InboundEvent event;
        ASSERT_TRUE(inbound->Read(&event)) << i;
        EXPECT_EQ(event.deliver().report_id(), "report-" + std::to_string(i));
        EXPECT_EQ(event.deliver().sealed().size(), sealed.size());
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    }
    EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
    attach_context->TryCancel();

    // Never more than a page of the queue held at once, and never the whole queue read.
    EXPECT_GT(handler_->drain_peak(), 0u);
    EXPECT_LE(handler_->drain_peak(), RelayService::kDrainPage.bytes);
    const auto calls = store_->calls();
    EXPECT_EQ(std::ranges::count(calls, "queued_for"), 0);
    // At least 40 / 8 = 5 page reads. It is a lower bound because ids make pages hold fewer
    // envelopes, and a final read that finds nothing may be counted as well.
    EXPECT_GE(std::ranges::count(calls, "queued_page"), kEnvelopes / 8);
}

// An Attach stream whose client reads nothing: its write waits until the test lets it go.
class StuckWriter final : public grpc::ServerWriterInterface<v1::InboundEvent> {
  public:
    void SendInitialMetadata() override {}
    // Counts the write before blocking, so the test can see that one is in progress. Waiting gives
    // the mutex up, which lets writes() and release() in meanwhile. It returns false once let go,
    // which the attach takes as a client that has gone.
    bool Write(const v1::InboundEvent&, grpc::WriteOptions) override {
        std::unique_lock lock(mutex_);
        ++writes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return false;
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // The flag stays set, so a write that begins after the release returns at once instead of
    // waiting for a second one.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int writes_ = 0;
    bool released_ = false;
};

TEST_F(RelayServiceTest, ANewerAttachEndsTheDrainOfTheOneItReplaces) {
    for (int i = 0; i < 3; ++i) {
        v1::DeliverResponse response;
        ASSERT_TRUE(
            stub_->Deliver(as(a_).get(), delivery(b_, "report-" + std::to_string(i)), &response)
                .ok());
    }
    // The first stream is stuck writing its first envelope to a client that reads nothing.
    StuckWriter stuck;
    const AttachOn first(*handler_, b_, stuck);
    // Both conditions are needed: the envelope is in the write, and its call is registered as
    // waiting for an answer.
    ASSERT_TRUE(wait_until([&] { return stuck.writes() == 1 && hub_->waiting_calls() == 1; }));

    // The second stream's drain offers the queue from its start, and the first one's drain no
    // longer waits for its answer: two drains would each hold a page and offer it twice.
    auto second_context = as(b_);
    auto second = stub_->Attach(second_context.get(), v1::AttachRequest());
    for (int i = 0; i < 3; ++i) {
        v1::InboundEvent event;
        // Begins again at report-0: the first stream never got an answer for it, so it is still in
        // the queue.
        ASSERT_TRUE(second->Read(&event)) << i;
        EXPECT_EQ(event.deliver().report_id(), "report-" + std::to_string(i));
        // One waiting call is the second stream's own. Were the first stream's hand-over still
        // waiting for its answer, there would be two.
        EXPECT_TRUE(wait_until([&] { return hub_->waiting_calls() == 1; }));
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    }
    EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
    second_context->TryCancel();
}

// What a sender meets when its partner's Attach ends, within a second and never at the answer
// time: a call whose event went out and got no completion is UNAVAILABLE; a delivery made after
// the end is queued for the next attach (or taken by the attach that replaced it), a recall after
// it is refused at once or taken by the newer attach.
TEST_F(RelayServiceTest, ACallToAnAttachThatEndsIsAnsweredAtOnce) {
    constexpr auto kAtOnce = 1s;
    // Takes no report name: report-0 is asked for throughout, because these checks look at how the
    // call ends and not at which report it concerns.
    const auto recall = [&] {
        v1::RelayRecallRequest request;
        request.set_peer_id(b_.text());
        request.mutable_recall()->set_report_id("report-0");
        v1::RequestRecallResponse response;
        return stub_->RequestRecall(as(a_).get(), request, &response);
    };
    const auto deliver = [&](std::string report) {
        v1::DeliverResponse response;
        auto status = stub_->Deliver(as(a_).get(), delivery(b_, std::move(report)), &response);
        return std::pair(status, response.stored());
    };
    // Answers whichever kind of event arrived. A delivery and a recall sent side by side can come
    // in either order, so the caller cannot know beforehand which completion to send.
    const auto complete = [&](const v1::InboundEvent& event) {
        v1::CompleteDeliveryResponse ok;
        v1::CompleteRecallResponse recalled;
        if (event.has_recall()) {
            v1::CompleteRecallRequest answer;
            answer.set_call_id(event.call_id());
            answer.set_returned_now(true);
            return stub_->CompleteRecall(as(b_).get(), answer, &recalled).ok();
        }
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        return stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok();
    };
    for (const bool replaced : {false, true}) {
        const auto name = replaced ? "replaced by a newer attach" : "the client cancelled";
        auto first_context = as(b_);
        auto first = stub_->Attach(first_context.get(), v1::AttachRequest());
        ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); })) << name;
        // Started together, so their events may arrive in either order. The two reads below do not
        // look at which is which; they make sure that both have gone out, as a delivery still in
        // the inbox would be queued instead of ending as UNAVAILABLE.
        auto delivered = std::async(std::launch::async, [&] { return deliver("report-0"); });
        auto recalled = std::async(std::launch::async, recall);
        v1::InboundEvent event;
        ASSERT_TRUE(first->Read(&event)) << name;
        ASSERT_TRUE(first->Read(&event)) << name;

        std::unique_ptr<grpc::ClientContext> second_context;
        std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> second;
        if (replaced) {
            // The newer attach ends the first one by itself; the first client's context is left
            // alone until the end of the round.
            second_context = as(b_);
            second = stub_->Attach(second_context.get(), v1::AttachRequest());
        } else {
            first_context->TryCancel();
        }
        ASSERT_EQ(delivered.wait_for(kAtOnce), std::future_status::ready) << name;
        const auto [status, stored] = delivered.get();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
        EXPECT_EQ(status.error_message(), "that workstation stopped answering part way through");
        ASSERT_EQ(recalled.wait_for(kAtOnce), std::future_status::ready) << name;
        const auto recall_status = recalled.get();
        EXPECT_EQ(recall_status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
        EXPECT_EQ(recall_status.error_message(),
                  "that workstation stopped answering part way through");
        // Checks that the ended calls were also removed from the hub, not only answered.
        ASSERT_TRUE(wait_until([&] { return hub_->waiting_calls() == 0; })) << name;

        if (!replaced) {
            // The cancel reaches the server some time after the client asks for it. A delivery
            // sent before then would be routed to the ending stream and not queued.
            ASSERT_TRUE(wait_until([&] { return !hub_->is_attached(b_); }));
            auto after = std::async(std::launch::async, [&] { return deliver("report-1"); });
            ASSERT_EQ(after.wait_for(kAtOnce), std::future_status::ready);
            const auto [queued, kept] = after.get();
            ASSERT_TRUE(queued.ok()) << queued.error_message();
            EXPECT_TRUE(kept);
            // Same moment, different outcome: the delivery above is kept for later, while a recall
            // needs an answer now and is refused.
            auto refused = std::async(std::launch::async, recall);
            ASSERT_EQ(refused.wait_for(kAtOnce), std::future_status::ready);
            EXPECT_EQ(refused.get().error_message(), "that workstation is not open to answer");
            second_context = as(b_);
            second = stub_->Attach(second_context.get(), v1::AttachRequest());
        } else {
            auto after = std::async(std::launch::async, [&] { return deliver("report-1"); });
            auto asked = std::async(std::launch::async, recall);
            // The newer attach takes both calls, in either order. The two senders are answered
            // only by these completions, so they are collected after the loop.
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(second->Read(&event));
                EXPECT_TRUE(complete(event));
            }
            EXPECT_TRUE(after.get().first.ok());
            EXPECT_TRUE(asked.get().ok());
        }
        // The next attach takes what was queued for it, and nothing that had gone out before.
        if (!replaced) {
            // report-1 has to come first: report-0 had gone out before the end, so it was not
            // queued and must not turn up here.
            ASSERT_TRUE(second->Read(&event)) << name;
            EXPECT_EQ(event.deliver().report_id(), "report-1");
            EXPECT_TRUE(complete(event));
        }
        EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); })) << name;
        second_context->TryCancel();
        if (replaced) {
            first_context->TryCancel();
        }
        // Both rounds use the same workstation, and the next one begins by waiting for it to be
        // attached; a stream still ending would satisfy that wait.
        ASSERT_TRUE(wait_until([&] { return !hub_->is_attached(b_); })) << name;
    }
}

// An Attach stream whose client reads the first `delivered` events and no more: the next write
// waits until the test lets it go, and fails.
class FailingWriter final : public grpc::ServerWriterInterface<v1::InboundEvent> {
  public:
    // `delivered` is how many writes succeed before the one that blocks: with 1 the second write
    // waits, with 0 the first does.
    explicit FailingWriter(std::size_t delivered) : delivered_(delivered) {}
    void SendInitialMetadata() override {}
    // Records the event before deciding, so the count includes the write that is blocked. With
    // `delivered` at 1, the first write makes the size 1 and returns true; the second makes it 2,
    // waits for the release and returns false. An event that is no delivery is recorded with an
    // empty report id, and still counts.
    bool Write(const v1::InboundEvent& event, grpc::WriteOptions) override {
        std::unique_lock lock(mutex_);
        written_.push_back(event.deliver().report_id());
        changed_.notify_all();
        if (written_.size() <= delivered_) {
            return true;
        }
        changed_.wait(lock, [&] { return released_; });
        return false;
    }
    // Includes the write now in progress, which is how a test knows that the failing write has
    // begun.
    std::size_t writes() {
        std::lock_guard lock(mutex_);
        return written_.size();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    const std::size_t delivered_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> written_;
    bool released_ = false;
};

// A write that fails ends the attach: the call that went out is UNAVAILABLE, the one whose write
// failed and those still waiting behind it never reached the workstation, so their envelopes are
// queued (a recall among them is refused), all at once; the next attach takes the queued ones.
TEST_F(RelayServiceTest, AWriteThatFailsQueuesWhatNeverReachedTheWorkstation) {
    constexpr auto kAtOnce = 1s;
    // One write succeeds, so the three deliveries end up in three different states when the stream
    // fails.
    FailingWriter writer(1);
    const AttachOn first(*handler_, b_, writer);
    ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); }));
    std::vector<std::future<std::pair<grpc::Status, bool>>> deliveries;
    // Each delivery starts only once the one before has settled. The pairs of waiting calls and
    // writes are 1 and 1, then 2 and 2, then 3 and 2: the third cannot be written while the second
    // blocks.
    for (int i = 0; i < 3; ++i) {
        deliveries.push_back(std::async(std::launch::async, [this, i] {
            v1::DeliverResponse response;
            auto status = stub_->Deliver(as(a_).get(), delivery(b_, "report-" + std::to_string(i)),
                                         &response);
            return std::pair(status, response.stored());
        }));
        // In order: the first goes out, the second is in the failing write, the third waits.
        ASSERT_TRUE(wait_until([&] {
            return hub_->waiting_calls() == static_cast<std::size_t>(i + 1) &&
                   writer.writes() == std::min<std::size_t>(i + 1, 2);
        }));
    }
    auto recalled = std::async(std::launch::async, [&] {
        v1::RelayRecallRequest request;
        request.set_peer_id(b_.text());
        request.mutable_recall()->set_report_id("report-0");
        v1::RequestRecallResponse response;
        return stub_->RequestRecall(as(a_).get(), request, &response);
    });
    // The recall is the fourth waiting call and sits behind the third delivery. Releasing the
    // writer sooner could let it arrive after the end, which is another case.
    ASSERT_TRUE(wait_until([&] { return hub_->waiting_calls() == 4; }));
    writer.release();

    for (auto& delivered : deliveries) {
        ASSERT_EQ(delivered.wait_for(kAtOnce), std::future_status::ready);
    }
    const auto [went_out, _] = deliveries[0].get();
    EXPECT_EQ(went_out.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(went_out.error_message(), "that workstation stopped answering part way through");
    // Their events never reached the workstation, so the senders are told that they were stored:
    // the service queued them in place of handing them over.
    for (int i = 1; i < 3; ++i) {
        const auto [status, stored] = deliveries[i].get();
        ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
        EXPECT_TRUE(stored) << i;
    }
    ASSERT_EQ(recalled.wait_for(kAtOnce), std::future_status::ready);
    const auto recall_status = recalled.get();
    EXPECT_EQ(recall_status.error_code(), grpc::StatusCode::UNAVAILABLE);
    // The text differs from that of the first delivery because this recall never went out: nothing
    // stopped part way, there was simply nobody to ask.
    EXPECT_EQ(recall_status.error_message(), "that workstation is not open to answer");

    auto next_context = as(b_);
    auto next = stub_->Attach(next_context.get(), v1::AttachRequest());
    // Their senders queue them side by side, in either order.
    std::set<std::string> handed_over;
    for (int i = 1; i < 3; ++i) {
        v1::InboundEvent event;
        ASSERT_TRUE(next->Read(&event)) << i;
        handed_over.insert(event.deliver().report_id());
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    }
    // Only these two: report-0 went out on the first stream and was answered UNAVAILABLE, so it
    // was not queued.
    EXPECT_EQ(handed_over, (std::set<std::string>{"report-1", "report-2"}));
    EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
    next_context->TryCancel();
}

// An envelope queued while its recipient is attached again (the stream it was routed to ended
// before it went out, after the newer attach's drain had found the queue empty) is handed to the
// attached workstation at once, not kept for its next attach.
TEST_F(RelayServiceTest, AnEnvelopeQueuedWhileAttachedAgainReachesTheNewerAttach) {
    // The very first write blocks, so the delivery is taken from the inbox but never reaches the
    // workstation.
    FailingWriter writer(0);
    const AttachOn first(*handler_, b_, writer);
    ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); }));
    auto delivered = std::async(std::launch::async, [&] {
        v1::DeliverResponse response;
        auto status = stub_->Deliver(as(a_).get(), delivery(b_, "report-late"), &response);
        return std::pair(status, response.stored());
    });
    ASSERT_TRUE(wait_until([&] { return writer.writes() == 1; }));

    // Counts the reads of the queue, the one sign the test has that an attach has looked for
    // waiting envelopes.
    const auto pages = [&] { return std::ranges::count(store_->calls(), "queued_page"); };
    const auto read_before = pages();
    auto next_context = as(b_);
    auto next = stub_->Attach(next_context.get(), v1::AttachRequest());
    // The newer attach has to read the queue while it is still empty. If the writer were let go
    // before that, this read itself could find the envelope, and the test would not cover one
    // queued afterwards.
    ASSERT_TRUE(wait_until([&] { return pages() > read_before; }));
    writer.release();
    const auto [status, stored] = delivered.get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(stored);

    v1::InboundEvent event;
    // No further attach is made: the envelope comes on the stream that was already open when it
    // was queued.
    ASSERT_TRUE(next->Read(&event));
    EXPECT_EQ(event.deliver().report_id(), "report-late");
    next_context->TryCancel();
}

TEST_F(RelayServiceTest, ASenderHoldingTheMostForAnAbsentPartnerIsRefusedAndAnotherIsServed) {
    // Set before serve(), which hands the bounds to the use case. They are small enough that
    // envelopes of 100 sealed bytes meet the sender's limit long before the guard of 100 sends
    // below.
    envelope_bounds_.per_recipient = {.bytes = 1'000, .kept = 400, .for_newcomers = 100};
    serve(60s);
    ASSERT_TRUE(store_->pair(c_, b_));
    const auto send = [&](const DeviceId& from, int report) {
        auto request = delivery(b_, "report-" + std::to_string(report));
        request.mutable_deliver()->set_sealed(std::string(100, 's'));
        v1::DeliverResponse response;
        return stub_->Deliver(as(from).get(), request, &response);
    };
    int report = 0;
    grpc::Status status;
    // Each send has a new report number, because a report already queued would be answered without
    // adding anything. The guard in the body turns a refusal that does not come into a failure
    // instead of an endless loop.
    while ((status = send(a_, ++report)).ok()) {
        ASSERT_LT(report, 100);
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "this workstation already has its share of the reports this server keeps for that "
              "workstation (" +
                  b_.text() +
                  ") while it is away; it can send more once that workstation has fetched what it "
                  "was sent");
    const auto queued = store_->envelopes().size();
    // Shows that the refusal is the sender's share and not a full queue: there is still room for a
    // partner that holds nothing there.
    EXPECT_TRUE(send(c_, ++report).ok()) << "a partner holding nothing queued is served";
    EXPECT_EQ(store_->envelopes().size(), queued + 1);
}

// A sender refused its share of one partner's queue is noted for the gate, for that partner
// alone: its delivery to another partner away is queued and noted nowhere. Once what it sent is
// fetched, or one of its deliveries to that partner is served, the note is gone and its next
// delivery there reaches the service.
TEST_F(RelayServiceTest, ASenderRefusedItsShareIsNotedForTheGateForThatPartnerUntilItFetches) {
    envelope_bounds_.per_recipient = {.bytes = 1'000, .kept = 400, .for_newcomers = 100};
    serve(60s);
    ASSERT_TRUE(store_->pair(c_, b_));
    ASSERT_TRUE(store_->pair(a_, c_));
    const auto subject = [](const DeviceId& device) {
        return domain::Subject::device(device).to_text();
    };
    // Asks about one sender, one recipient and the deliver call. The asking is not quite neutral:
    // once a note's back-off has passed, one question may be let through, which matters for the
    // last check of this test.
    const auto noted = [&](const DeviceId& from, const DeviceId& to) {
        const auto sender = subject(from);
        return ShareRefusals::ask(
                   {.subject = sender, .method = kRelayDeliverPath, .recipient = to.text()},
                   std::chrono::steady_clock::now())
            .standing;
    };
    // The notes are the process's: none left by an earlier test for the same devices.
    for (const auto& [from, to] : {std::pair{a_, b_}, std::pair{a_, c_}, std::pair{c_, b_}}) {
        ShareRefusals::lift(subject(from), to.text());
    }
    int report = 0;
    const auto send = [&](const DeviceId& from, const DeviceId& to) {
        auto request = delivery(to, "noted-" + std::to_string(++report));
        request.mutable_deliver()->set_sealed(std::string(100, 's'));
        v1::DeliverResponse response;
        return stub_->Deliver(as(from).get(), request, &response);
    };
    grpc::Status status;
    // Checks after each delivery that succeeds that no note has been made, so the note found below
    // comes from the refusal itself.
    while ((status = send(a_, b_)).ok()) {
        ASSERT_LT(report, 100);
        EXPECT_FALSE(noted(a_, b_));
    }
    ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(status.error_message().find("(" + b_.text() + ")"), std::string::npos)
        << status.error_message() << ": the sentence names whose queue it was";
    const auto standing = noted(a_, b_);
    ASSERT_TRUE(standing);
    // The gate repeats the very sentence the service gave, so a sender held there reads the same
    // reason as one refused by the service.
    EXPECT_EQ(standing->sentence, status.error_message());
    EXPECT_GT(standing->until, std::chrono::steady_clock::now());
    EXPECT_FALSE(noted(a_, c_)) << "another partner's queue refused nothing";
    const auto queued = store_->envelopes().size();
    const auto to_c = send(a_, c_);
    EXPECT_TRUE(to_c.ok()) << to_c.error_message();
    EXPECT_EQ(store_->envelopes().size(), queued + 1) << "queued for the other partner";
    EXPECT_TRUE(noted(a_, b_)) << "a delivery to another partner forgets nothing";
    EXPECT_TRUE(send(c_, b_).ok());
    EXPECT_FALSE(noted(c_, b_)) << "a sender holding less is served and never noted";

    // The partner comes back and takes what was queued: the sender's note is lifted (past its
    // back-off alone, one call goes on and the next is held again).
    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    v1::InboundEvent event;
    // Takes only the first of the envelopes queued. Fetching one is enough to lift the note; the
    // sender does not have to wait until the whole queue is gone.
    ASSERT_TRUE(inbound->Read(&event));
    v1::CompleteDeliveryRequest answer;
    answer.set_call_id(event.call_id());
    answer.set_stored(true);
    v1::CompleteDeliveryResponse ok;
    ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    // Asked twice in a row because a single empty answer might only be the one call let through
    // after the back-off. A note that still stood would show up in the second.
    EXPECT_TRUE(wait_until([&] { return !noted(a_, b_) && !noted(a_, b_); }));
    attach_context->TryCancel();
}

// A field of the largest size a request carries, as a client with a fault (or a thief) sends it.
std::string of_the_largest_request(char fill) {
    // The 1,024 bytes left over hold the other fields and the framing, so the request stays within
    // the size limit and is refused for the field's length and not for its own size.
    return std::string(kLargestRequestBytes - 1024, fill);
}

// Each field of an envelope that the server keeps while its recipient is away is taken up to its
// stated length and refused past it with a sentence that names it, before anything is queued.
TEST_F(RelayServiceTest, AnEnvelopesFieldsAreKeptUpToTheirLengthAndRefusedPastIt) {
    // Each case sets one field to the length in question and leaves the other ordinary, so the
    // refusal can only be about that field.
    struct Case {
        const char* name;
        std::string report_id;
        std::string kind;
        std::string refusal;  // empty: queued
    };
    const Case cases[] = {
        {.name = "as a workstation sends them",
         .report_id = "2f9c41e0-7d7a-4c55-9a51-0d3e8b1f6a24",
         .kind = "recall_return",
         .refusal = ""},
        {.name = "a report id at its length",
         .report_id = std::string(256, 'r'),
         .kind = "handoff",
         .refusal = ""},
        {.name = "a kind at its length",
         .report_id = "report-kind",
         .kind = std::string(256, 'k'),
         .refusal = ""},
        {.name = "a report id a byte past it",
         .report_id = std::string(257, 'r'),
         .kind = "handoff",
         .refusal = "report_id is longer than 256 bytes"},
        {.name = "a report id of the largest request",
         .report_id = of_the_largest_request('r'),
         .kind = "handoff",
         .refusal = "report_id is longer than 256 bytes"},
        {.name = "a kind of the largest request",
         .report_id = "report-long-kind",
         .kind = of_the_largest_request('k'),
         .refusal = "kind is longer than 256 bytes"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto before = store_->envelopes().size();
        auto request = delivery(b_, t.report_id);
        request.mutable_deliver()->set_kind(t.kind);
        // No sealed bytes, so the ids alone decide the outcome, and an envelope without a payload
        // is shown to be accepted.
        request.mutable_deliver()->clear_sealed();
        v1::DeliverResponse response;
        const auto status = stub_->Deliver(as(a_).get(), request, &response);
        if (t.refusal.empty()) {
            ASSERT_TRUE(status.ok()) << status.error_message();
            // Needs a report id of its own in each case that is kept: a repeated one would be
            // answered as not stored.
            EXPECT_TRUE(response.stored());
            ASSERT_EQ(store_->envelopes().size(), before + 1);
            EXPECT_EQ(store_->envelopes().back().report_id, t.report_id);
            continue;
        }
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), t.refusal);
        // Not changed by the refusal: the length is checked before the envelope is written to the
        // store.
        EXPECT_EQ(store_->envelopes().size(), before);
    }
}

// Envelopes of no sealed bytes, each with a new report id as long as one may be, sent in a loop
// for a workstation that is away: their ids count in the recipient's bound, and the sender is
// refused once it holds its share of it.
TEST_F(RelayServiceTest, EnvelopesOfNoSealedBytesCountTheirIdsInTheQueuesBound) {
    constexpr std::uint64_t kKiB = 1024;
    envelope_bounds_ = {
        .per_recipient = {.bytes = 256 * kKiB, .kept = 64 * kKiB, .for_newcomers = 16 * kKiB},
        .in_all = app::EnvelopeRoom::kBounds.in_all};
    serve(60s);
    grpc::Status status;
    int sent = 0;
    for (; sent < 1000; ++sent) {
        auto report = std::to_string(sent);
        // Pads the number to 256 bytes with a letter, which is the longest id accepted. Because
        // the filler is not a digit, 1 and 10 still give different ids.
        report.resize(256, 'r');
        auto request = delivery(b_, report);
        request.mutable_deliver()->clear_sealed();
        v1::DeliverResponse response;
        status = stub_->Deliver(as(a_).get(), request, &response);
        if (!status.ok()) {
            break;
        }
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "this workstation already has its share of the reports this server keeps for that "
              "workstation (" +
                  b_.text() +
                  ") while it is away; it can send more once that workstation has fetched what it "
                  "was sent");
    // Adds up with the same cost function the service's bounds are stated in, so the sum can be
    // compared with them directly.
    std::uint64_t kept = 0;
    for (const auto& envelope : store_->envelopes()) {
        kept += app::envelope_cost(envelope.report_id.size(), envelope.kind.size(),
                                   envelope.sealed.size());
    }
    // 256 KiB less the 64 KiB kept back is 192 KiB. The lower check at 190 KiB shows that the
    // refusal came only when less than a few envelopes' room was left, so ids are not counted
    // several times over.
    EXPECT_LE(kept, 192 * kKiB) << "a sender alone fills three quarters of the bound";
    EXPECT_GT(kept, 190 * kKiB) << sent << " envelopes";
}

// An envelope queued before report ids had a limit, longer than an attach's page: it is handed
// over alone, and dropped only once taken.
TEST_F(RelayServiceTest, AnEnvelopeQueuedWithALongIdBeforeTheLimitIsStillHandedOver) {
    const std::string report(2 << 20, 'o');
    // Put straight into the store, since Deliver would refuse an id of 2 MiB. The partner is not
    // attached yet, so the envelope is met by the attach's first look at the queue.
    ASSERT_TRUE(store_->queue_envelope(a_, b_, report, 1, "handoff", {}));
    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_EQ(event.deliver().report_id(), report);
    v1::CompleteDeliveryRequest answer;
    answer.set_call_id(event.call_id());
    answer.set_stored(true);
    v1::CompleteDeliveryResponse ok;
    ASSERT_TRUE(stub_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
    // The peak equals this one envelope's cost, so nothing else was held beside it. The 7 is the
    // length of "handoff", and there are no sealed bytes.
    EXPECT_EQ(handler_->drain_peak(), app::envelope_cost(report.size(), 7, 0));
    attach_context->TryCancel();
}

// A take's keys are kept for a week, whatever its length: each is taken up to its stated length
// and refused past it, for a take announcing no audio too.
TEST_F(RelayServiceTest, ATakesKeysAreKeptUpToTheirLengthAndRefusedPastIt) {
    struct Case {
        const char* name;
        app::TakeKey key;
        std::string refusal;  // empty: kept
    };
    // Each refused case makes one key too long and keeps the other two short, so the sentence has
    // to name the right one. Lengths of 256 pass and 257 does not.
    const Case cases[] = {
        {.name = "as a workstation sends them",
         .key = {.report_id = "2f9c41e0-7d7a-4c55-9a51-0d3e8b1f6a24",
                 .take_id = "a61c2b7e-90f4-4e1d-8f3b-5c2d7e9a0b13",
                 .digest = std::string(64, 'e')},
         .refusal = ""},
        {.name = "each at its length",
         .key = {.report_id = std::string(256, 'r'),
                 .take_id = std::string(256, 't'),
                 .digest = std::string(256, 'd')},
         .refusal = ""},
        {.name = "a report id a byte past it",
         .key = {.report_id = std::string(257, 'r'), .take_id = "t", .digest = "d"},
         .refusal = "report_id is longer than 256 bytes"},
        {.name = "a report id of the largest request",
         .key = {.report_id = of_the_largest_request('r'), .take_id = "t", .digest = "d"},
         .refusal = "report_id is longer than 256 bytes"},
        {.name = "a take id of the largest request",
         .key = {.report_id = "r", .take_id = of_the_largest_request('t'), .digest = "d"},
         .refusal = "take_id is longer than 256 bytes"},
        {.name = "a digest of the largest request",
         .key = {.report_id = "r", .take_id = "t", .digest = of_the_largest_request('d')},
         .refusal = "digest is longer than 256 bytes"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto before = store_->audio().size();
        auto context = as(a_);
        v1::PutAudioResponse response;
        auto writer = stub_->PutAudio(context.get(), &response);
        v1::PutAudioRequest message;
        message.set_peer_id(b_.text());
        message.set_report_id(t.key.report_id);
        message.set_take_id(t.key.take_id);
        message.set_digest(t.key.digest);
        // No audio is announced and none is sent, so the take is complete with its first message
        // and its keys are all there is to keep.
        message.set_total_bytes(0);
        // The result is not checked: the server may refuse the keys while the client is still
        // writing, and Finish then gives the status that matters.
        writer->Write(message);
        writer->WritesDone();
        const auto status = writer->Finish();
        if (t.refusal.empty()) {
            ASSERT_TRUE(status.ok()) << status.error_message();
            ASSERT_EQ(store_->audio().size(), before + 1);
            // Compares all three keys, so a key that was cut short instead of refused would be
            // noticed.
            EXPECT_EQ(store_->audio().back().take, t.key);
            continue;
        }
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), t.refusal);
        EXPECT_EQ(store_->audio().size(), before);
    }
}

// What a workstation names that the relay holds past the call or repeats to another: an offer's
// window id (listed to every workstation while the offer is open) and a refusal (the sender's
// status, and the log's line for a queued envelope).
TEST_F(RelayServiceTest, NamesHeldPastTheCallAreRefusedPastTheirLength) {
    {
        // A block of its own, so that the offer's stream and context are gone before the other
        // calls are made.
        auto context = as(a_);
        auto stream = stub_->Offer(context.get());
        v1::OfferRequest open;
        open.mutable_open()->set_window_id(of_the_largest_request('w'));
        stream->Write(open);
        stream->WritesDone();
        const auto status = stream->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "window_id is longer than 1024 bytes");
        EXPECT_TRUE(hub_->offering().empty());
    }
    v1::CompleteDeliveryRequest delivered;
    // No call waits under this id, nor under r2 below. The length is checked all the same, so an
    // overlong refusal is turned down whether or not anybody is waiting for it.
    delivered.set_call_id("r1");
    delivered.set_refused(of_the_largest_request('x'));
    v1::CompleteDeliveryResponse delivered_ok;
    auto status = stub_->CompleteDelivery(as(b_).get(), delivered, &delivered_ok);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "refused is longer than 1024 bytes");
    v1::CompleteRecallRequest recalled;
    recalled.set_call_id("r2");
    recalled.set_refused(of_the_largest_request('x'));
    v1::CompleteRecallResponse recalled_ok;
    status = stub_->CompleteRecall(as(b_).get(), recalled, &recalled_ok);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "refused is longer than 1024 bytes");
}

// Takes of no audio cost little room each, so a pair may hold many: the listing reads them a page
// at a time and hands over every one.
TEST_F(RelayServiceTest, WhatIsHeldIsListedAPageAtATime) {
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_->now());
    // Half of the takes go from a_ to b_ and half the other way, and the listing for the pair has
    // to bring both directions.
    for (int i = 0; i < 600; ++i) {
        store_->put_audio(i % 2 == 0 ? a_ : b_, i % 2 == 0 ? b_ : a_, 0, now);
    }
    auto context = as(a_);
    v1::AudioHeldRequest request;
    request.set_peer_id(b_.text());
    auto rows = stub_->AudioHeld(context.get(), request);
    std::set<std::string> takes;
    v1::HeldTake row;
    while (rows->Read(&row)) {
        // A set, so a row listed twice counts once: 600 different ids mean that no page boundary
        // skipped a take.
        takes.insert(row.take_id());
    }
    ASSERT_TRUE(rows->Finish().ok());
    EXPECT_EQ(takes.size(), 600u);
    EXPECT_EQ(std::ranges::count(store_->calls(), "audio_between"), 3)
        << "pages of " << RelayService::kListedTakes;
}

TEST_F(RelayServiceTest, ARecallIsNeverQueued) {
    v1::RelayRecallRequest request;
    request.set_peer_id(b_.text());
    request.mutable_recall()->set_report_id("report-1");
    v1::RequestRecallResponse response;
    // The recipient is paired but not attached, the same state in which a delivery would be
    // queued; a recall gets a refusal and leaves nothing in the store.
    auto status = stub_->RequestRecall(as(a_).get(), request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "that workstation is not open to answer");
    EXPECT_TRUE(store_->envelopes().empty());
}

TEST_F(RelayServiceTest, ATakeIsFetchedInChunksAsItWasLeft) {
    // Sent in chunks of 100,000 bytes, while the fetch below comes in chunks of 262,144: the
    // server reads the stored take in its own sizes and does not repeat the sender's.
    ASSERT_TRUE(put(a_, b_, 600'000, 600'000).ok());
    v1::GetAudioRequest request;
    request.set_peer_id(a_.text());
    request.set_report_id("report-1");
    request.set_take_id("take-1");
    request.set_digest("digest");
    auto context = as(b_);
    auto reader = stub_->GetAudio(context.get(), request);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> totals;
    std::string all;
    v1::SealedChunk chunk;
    while (reader->Read(&chunk)) {
        sizes.push_back(chunk.data().size());
        totals.push_back(chunk.total_bytes());
        all += chunk.data();
    }
    ASSERT_TRUE(reader->Finish().ok());
    // Two full chunks make 524,288 bytes, which leaves 600,000 - 524,288 = 75,712 for the last.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
    // The total is given with the first chunk alone; a reader has to remember it from there, as
    // the later ones carry 0.
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{600'000, 0, 0}));
    ASSERT_EQ(all.size(), 600'000u);
    // The last byte has the value 599,999 modulo 251 = 109, the pattern put() wrote, so the end of
    // the take is neither lost nor shifted.
    EXPECT_EQ(static_cast<unsigned char>(all[599'999]), 599'999 % 251);

    // Only the workstation it was left for, asking for the sender that left it, gets it.
    request.set_peer_id(b_.text());
    // The same keys with the direction turned round: a_ asks for a take that b_ left, but it was
    // a_ that left it.
    auto wrong_context = as(a_);
    auto wrong = stub_->GetAudio(wrong_context.get(), request);
    EXPECT_FALSE(wrong->Read(&chunk));
    EXPECT_EQ(wrong->Finish().error_message(), "that take has not arrived here");
}

TEST_F(RelayServiceTest, UploadsThatDoNotMatchWhatTheyAnnouncedKeepNothing) {
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::size_t sent;
        grpc::StatusCode code;
        std::string text;
    };
    // The limit is 209,715,200 bytes, which is 200 MiB, so 209,715,201 is the first size refused.
    // The last case announces the largest 64-bit value: adding any cost to it would wrap round to
    // a small number, so it must be refused before such a sum can make it look acceptable.
    const Case cases[] = {
        {"more than announced", 1000, 1001, grpc::StatusCode::INVALID_ARGUMENT,
         "this upload carried more than it announced"},
        {"ended short", 1000, 999, grpc::StatusCode::INVALID_ARGUMENT,
         "this upload ended before its take did"},
        {"too large", 209'715'201, 0, grpc::StatusCode::INVALID_ARGUMENT,
         "that take is larger than this server will carry"},
        {"near the top of the range", ~std::uint64_t{0}, 0, grpc::StatusCode::INVALID_ARGUMENT,
         "that take is larger than this server will carry"},
    };
    for (const auto& c : cases) {
        // With chunks of 300 bytes, 1,001 bytes arrive as 300, 300, 300 and 101, so the excess
        // shows only in the fourth message, after earlier ones were accepted.
        auto status = put(a_, b_, c.announced, c.sent, 300);
        EXPECT_EQ(status.error_code(), c.code) << c.name;
        EXPECT_EQ(status.error_message(), c.text) << c.name;
        // Three places have to be empty after a refusal: the store's row, the finished file and
        // the upload in progress.
        EXPECT_TRUE(store_->audio().empty()) << c.name;
        EXPECT_TRUE(blobs_->files().empty()) << c.name;
        EXPECT_EQ(blobs_->open_uploads(), 0u) << c.name;
    }
    EXPECT_TRUE(put(a_, b_, 209'715'200, 0).error_code() == grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(RelayServiceTest, AnUploadThatGoesSilentIsGivenUpAndGivesBackItsRoom) {
    // All the room but one largest take, its keys counted, is held already, for another pair.
    store_->put_audio_keeping(
        c_, b_,
        app::RelayUseCase::kAudioHeldInAll - app::RelayUseCase::kLargestTake -
            app::take_keys_cost({.report_id = "report-1", .take_id = "take-1", .digest = "digest"}),
        std::chrono::floor<std::chrono::seconds>(clock_->now()));
    // The silence limit is real time: the test has to ask for the stalled upload's room within
    // it. A try in which the test itself was held up past the limit (a loaded machine) proves
    // nothing and is repeated with a longer limit.
    for (auto limit = 1s; limit <= 8s; limit *= 2) {
        // The limits tried are 1, 2, 4 and 8 s. Even the longest stays within the 30 s deadline of
        // the client's call, so the server's limit is what ends it.
        SCOPED_TRACE("silence limit " + std::to_string(limit.count()) + " s");
        serve(limit);
        auto context = as(a_);
        v1::PutAudioResponse response;
        auto writer = stub_->PutAudio(context.get(), &response);
        v1::PutAudioRequest first;
        first.set_peer_id(b_.text());
        first.set_report_id("report-1");
        first.set_take_id("take-1");
        first.set_digest("digest");
        // Announces a largest take but sends three bytes, so the room is reserved by the
        // announcement and not by what has arrived.
        first.set_total_bytes(app::RelayUseCase::kLargestTake);
        first.set_sealed("abc");
        // The server's silence counts from its read of this message, which comes after this.
        const auto written = std::chrono::steady_clock::now();
        ASSERT_TRUE(writer->Write(first));
        // Once the upload is open its room is reserved; asking for the same room sooner could
        // succeed and prove nothing.
        ASSERT_TRUE(wait_until([&] { return blobs_->open_uploads() == 1; }));
        // While it stalls, its room is taken.
        const auto second =
            put(a_, b_, app::RelayUseCase::kLargestTake, 0, 100'000, "take-2").error_code();
        // Measured after the second upload was answered. If less than the limit has passed by now,
        // the first upload was still within its time when the second was judged.
        const bool within_limit = std::chrono::steady_clock::now() - written < limit;

        // The client neither sends nor closes: the server ends the call.
        const auto status = writer->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        EXPECT_EQ(status.error_message(),
                  "no audio arrived for " + std::to_string(limit.count()) + " s");
        // The client hears the end while the call's thread still lets go of what it held.
        ASSERT_TRUE(wait_until([&] { return blobs_->open_uploads() == 0; }));
        // The one row is the take left for the other pair before the loop; neither upload added
        // any.
        EXPECT_EQ(store_->audio().size(), 1u);
        if (second != grpc::StatusCode::RESOURCE_EXHAUSTED) {
            // Room that was free although the first upload still had time left is a real failure.
            // Past the limit it is expected, and the loop goes round with a longer one.
            ASSERT_FALSE(within_limit)
                << "asked within the limit, yet the room was free: " << second;
            continue;
        }
        // The same size is admitted again; this upload then ends short of it.
        grpc::Status again;
        // Repeated, because the room may be given back a moment after the open upload has gone.
        // Any answer other than RESOURCE_EXHAUSTED means that the upload was admitted.
        ASSERT_TRUE(wait_until([&] {
            again = put(a_, b_, app::RelayUseCase::kLargestTake, 0, 100'000, "take-2");
            return again.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED;
        }));
        // Being told that it ended short proves that the upload got past the check for room: put()
        // announced the largest take and sent no bytes.
        EXPECT_EQ(again.error_message(), "this upload ended before its take did");
        return;
    }
    FAIL() << "the test never asked for the room within the silence limit";
}

TEST_F(RelayServiceTest, AFetchWhoseReaderTakesNothingIsGivenUpAndLetsGoOfItsFile) {
    // More than the transport buffers for a reader that reads nothing.
    constexpr std::size_t kTake = 64 << 20;
    const auto id =
        store_->put_audio(a_, b_, kTake, std::chrono::floor<std::chrono::seconds>(clock_->now()));
    ASSERT_TRUE(blobs_->write(id, std::vector<std::uint8_t>(kTake, 1)));
    // The limit on silence applies to fetches too, and one second keeps the test short. The take
    // stays in place, as serve() keeps the store and the blobs.
    serve(1s);
    v1::GetAudioRequest request;
    request.set_peer_id(a_.text());
    request.set_report_id("report");
    request.set_take_id("take-" + std::to_string(id));
    request.set_digest("digest");
    auto context = as(b_);
    auto reader = stub_->GetAudio(context.get(), request);
    v1::SealedChunk chunk;
    // The first chunk shows that the fetch has begun and its file is open; the count of open takes
    // would otherwise be zero from the start and the wait below would pass at once.
    ASSERT_TRUE(reader->Read(&chunk));

    // The reader takes nothing more: the server gives the fetch up, and the file and the thread
    // it held go.
    ASSERT_TRUE(wait_until([&] { return blobs_->open_takes() == 0; }))
        << "a fetch nobody reads holds its file";
    std::uint64_t got = chunk.data().size();
    // Reads what the transport had buffered before the server gave up. The stream has to be read
    // to its end before Finish, and the sum then shows that the take did not arrive whole.
    while (reader->Read(&chunk)) {
        got += chunk.data().size();
    }
    EXPECT_FALSE(reader->Finish().ok());
    EXPECT_LT(got, kTake);
}

TEST_F(RelayServiceTest, NoWorkstationReplacesATakeAnotherOneLeft) {
    ASSERT_TRUE(store_->pair(c_, b_));
    ASSERT_TRUE(put(a_, b_, 10, 10).ok());
    // The same report and take names as a_ used, for the same recipient, but from another sender:
    // the names alone do not give the right to replace.
    auto status = put(c_, b_, 20, 20);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    ASSERT_EQ(store_->audio().size(), 1u);
    EXPECT_EQ(store_->audio()[0].from, a_);
    // Still the 10 bytes a_ left: the refused upload of 20 did not touch the file.
    EXPECT_EQ(blobs_->files().begin()->second.size(), 10u);
    // The same sender may replace it whole.
    ASSERT_TRUE(put(a_, b_, 30, 30).ok());
    // Exactly the new 30 bytes, so the replacement was not appended to the first 10.
    EXPECT_EQ(blobs_->files().begin()->second.size(), 30u);
}

TEST_F(RelayServiceTest, ListingsCarryEveryRow) {
    // Adds 70 workstations to the three of the fixture, and 70 takes for the pair, so that both
    // listings are long.
    for (int i = 0; i < 70; ++i) {
        devices_->enrol(app::NewDevice{.hwid = "hw" + std::to_string(i),
                                       .name = "ws" + std::to_string(i),
                                       .now = clock_->now()});
        store_->put_audio(a_, b_, 1, std::chrono::floor<std::chrono::seconds>(clock_->now()));
    }
    auto directory_context = as(a_);
    auto rows = stub_->Directory(directory_context.get(), v1::DirectoryRequest());
    v1::DirectoryEvent row;
    int listed = 0;
    bool saw_b_paired = false;
    while (rows->Read(&row)) {
        ++listed;
        EXPECT_NE(row.peer_id(), a_.text());
        EXPECT_TRUE(row.listed());
        // Only b_ is looked for as paired, since it is the one partner a_ has.
        saw_b_paired = saw_b_paired || (row.peer_id() == b_.text() && row.paired());
    }
    ASSERT_TRUE(rows->Finish().ok());
    // 3 + 70 = 73 are enrolled, and the caller is left out of its own directory, which makes 72.
    EXPECT_EQ(listed, 72);
    EXPECT_TRUE(saw_b_paired);

    v1::AudioHeldRequest held;
    held.set_peer_id(b_.text());
    auto held_context = as(a_);
    auto takes = stub_->AudioHeld(held_context.get(), held);
    v1::HeldTake take;
    int count = 0;
    while (takes->Read(&take)) {
        ++count;
    }
    ASSERT_TRUE(takes->Finish().ok());
    EXPECT_EQ(count, 70);
}

TEST_F(RelayServiceTest, UnpairingForgetsTheTakesAndTellsTheOtherWorkstation) {
    ASSERT_TRUE(put(a_, b_, 10, 10).ok());
    auto attach_context = as(b_);
    auto inbound = stub_->Attach(attach_context.get(), v1::AttachRequest());
    // The notice is awaited on this stream, so the attach has to stand before the pair is
    // dissolved.
    ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); }));
    v1::RelayUnpairRequest request;
    request.set_peer_id(b_.text());
    v1::UnpairResponse response;
    ASSERT_TRUE(stub_->Unpair(as(a_).get(), request, &response).ok());
    EXPECT_FALSE(*store_->are_paired(a_, b_));
    // The take a_ left goes with the pair, both its row and its file, although b_ had not fetched
    // it.
    EXPECT_TRUE(store_->audio().empty());
    EXPECT_TRUE(blobs_->files().empty());
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_TRUE(event.has_unpaired());
    EXPECT_EQ(event.peer_id(), a_.text());
    attach_context->TryCancel();
}

// The offering workstation's side of a pairing, driven by the test.
struct Offering {
    // Declared before the stream, and so destroyed after it, because the stream uses the context
    // while it lives.
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReaderWriter<v1::OfferRequest, v1::OfferEvent>> stream;
};

// Opens an offer for `offerer` and waits until the hub lists it.
Offering open_offer(std::unique_ptr<grpc::ClientContext> context, v1::Relay::Stub& stub,
                    const std::shared_ptr<RelayHub>& hub, std::uint32_t attempts) {
    // Moving the context into the struct keeps its address, so the stream's pointer stays good
    // when the struct is returned. The checks are EXPECTs because an ASSERT cannot be used in a
    // function that returns a value. The wait is met by any open offer, so call this while no
    // other is open.
    Offering offer{std::move(context), nullptr};
    offer.stream = stub.Offer(offer.context.get());
    v1::OfferRequest open;
    open.mutable_open()->set_window_id("7K3Q");
    open.mutable_open()->set_ttl_seconds(60);
    open.mutable_open()->set_max_attempts(attempts);
    EXPECT_TRUE(offer.stream->Write(open));
    EXPECT_TRUE(wait_until([&] { return !hub->offering().empty(); }));
    return offer;
}

TEST_F(RelayServiceTest, AMessageThatDoesNotDecodeEndsTheCallWithItsOwnStatus) {
    v1::PutAudioRequest whole;
    whole.set_peer_id(b_.text());
    whole.set_report_id("report-1");
    whole.set_take_id("take-1");
    whole.set_digest("digest");
    whole.set_total_bytes(3);
    whole.set_sealed("abc");
    v1::OfferRequest open;
    open.mutable_open()->set_window_id("7K3Q");
    v1::JoinRequest hello;
    hello.set_peer_id(a_.text());
    hello.mutable_step()->mutable_hello();
    // A field longer than what follows it.
    const std::string broken(
        "\x0a\x05"
        "ab");
    // The messages are given as raw bytes, because the generated stub can only send ones that
    // encode properly. The last one is the broken one; a case with two shows that a good message
    // before it does not change the outcome.
    struct Case {
        std::string method;
        std::vector<std::string> messages;
        std::string type;
    };
    // Another workstation offers, so that a joiner's hello is taken and the next message read.
    auto offer = open_offer(as(b_), *stub_, hub_, 3);
    // The caller is a_, so its hello has to name b_, the workstation whose offer is open; naming
    // itself would be refused before the second message is read.
    hello.set_peer_id(b_.text());
    const std::vector<Case> cases = {
        {"PutAudio", {broken}, "PutAudioRequest"},
        {"PutAudio", {whole.SerializeAsString(), broken}, "PutAudioRequest"},
        {"Offer", {broken}, "OfferRequest"},
        {"Offer", {open.SerializeAsString(), broken}, "OfferRequest"},
        {"Join", {broken}, "JoinRequest"},
        {"Join", {hello.SerializeAsString(), broken}, "JoinRequest"},
    };
    const auto token = "Bearer " + tokens_->issue(domain::Subject::device(a_))->token;
    for (const auto& c : cases) {
        // Names the case by how many good messages came before the broken one: 0 or 1.
        SCOPED_TRACE(c.method + " after " + std::to_string(c.messages.size() - 1));
        const auto status = testing_support::call_method_with(
            loopback_->channel(), "/velmarin.v1.Relay/" + c.method, token, c.messages);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(status.error_message(),
                  "failed to decode Protobuf message: " + c.type + ": the message is not valid");
    }
    // Attach's one request is decoded by the gRPC library before the handler runs; it answers
    // with its own text, never OK.
    const auto attach = testing_support::call_method_with(
        loopback_->channel(), "/velmarin.v1.Relay/Attach", token, {broken});
    EXPECT_EQ(attach.error_code(), grpc::StatusCode::INTERNAL);
    // The handler was never entered, so no attach was registered for the caller.
    EXPECT_FALSE(hub_->is_attached(a_));
    // The three bytes announced had all arrived, yet a broken stream keeps nothing.
    EXPECT_TRUE(store_->audio().empty());
    // Neither a finished file: the upload is kept only when its stream ends properly, not as soon
    // as the announced size has arrived.
    EXPECT_TRUE(blobs_->files().empty());
    EXPECT_EQ(hub_->offering().size(), 1u) << "only the other workstation's offer";
    offer.context->TryCancel();
}

TEST_F(RelayServiceTest, APairIsRecordedOnlyByAConfirmAfterTheProofWasAccepted) {
    Offering offer{as(a_), nullptr};
    offer.stream = stub_->Offer(offer.context.get());
    v1::OfferRequest open;
    open.mutable_open()->set_window_id("7K3Q");
    open.mutable_open()->set_ttl_seconds(60);
    open.mutable_open()->set_max_attempts(3);
    ASSERT_TRUE(offer.stream->Write(open));
    ASSERT_TRUE(wait_until([&] { return !hub_->offering().empty(); }));

    auto join_context = as(c_);
    auto join = stub_->Join(join_context.get());
    v1::JoinRequest confirm;
    confirm.set_peer_id(a_.text());
    confirm.mutable_step()->mutable_confirm();
    // Confirms without any proof having been accepted. The step is still passed on to the offerer,
    // which is what the next read shows, but it does not record the pair.
    ASSERT_TRUE(join->Write(confirm));
    v1::OfferEvent seen;
    ASSERT_TRUE(offer.stream->Read(&seen));
    ASSERT_TRUE(seen.step().has_confirm());
    // Checked after the offerer has received the confirm, so the server has had the step in hand
    // and did not act on it.
    EXPECT_FALSE(*store_->are_paired(a_, c_));

    v1::OfferRequest accepted;
    accepted.mutable_event()->mutable_accepted();
    ASSERT_TRUE(offer.stream->Write(accepted));
    v1::PairEvent event;
    // Reading the acceptance before confirming again fixes the order: the server has marked the
    // joiner accepted by the time the second confirm arrives.
    ASSERT_TRUE(join->Read(&event));
    ASSERT_TRUE(event.has_accepted());
    ASSERT_TRUE(join->Write(confirm));
    ASSERT_TRUE(offer.stream->Read(&seen));
    // Awaited, because the offerer can see the confirm before the pair has been written to the
    // store.
    EXPECT_TRUE(wait_until([&] { return *store_->are_paired(a_, c_); }));
    join_context->TryCancel();
    offer.context->TryCancel();
}

TEST_F(RelayServiceTest, AnOfferWithOneAttemptClosesAfterOneRefusal) {
    Offering offer{as(a_), nullptr};
    offer.stream = stub_->Offer(offer.context.get());
    v1::OfferRequest open;
    open.mutable_open()->set_window_id("7K3Q");
    // Neither zero is taken literally: the offer still opens and is listed, and with 0 attempts
    // asked for it closes after the first refusal, as one with a single attempt would.
    open.mutable_open()->set_ttl_seconds(0);
    open.mutable_open()->set_max_attempts(0);
    ASSERT_TRUE(offer.stream->Write(open));
    ASSERT_TRUE(wait_until([&] { return !hub_->offering().empty(); }));
    auto join_context = as(c_);
    auto join = stub_->Join(join_context.get());
    v1::JoinRequest hello;
    hello.set_peer_id(a_.text());
    hello.mutable_step()->mutable_hello();
    ASSERT_TRUE(join->Write(hello));
    v1::OfferEvent seen;
    // Seeing the hello proves that the joiner holds the offer's slot, so the refusal below has
    // somebody to reach.
    ASSERT_TRUE(offer.stream->Read(&seen));

    v1::OfferRequest refused;
    refused.mutable_refused();
    ASSERT_TRUE(offer.stream->Write(refused));
    v1::PairEvent event;
    ASSERT_TRUE(join->Read(&event));
    // A refusal reaches the joiner as an event with no step set, and the stream ends after it.
    EXPECT_EQ(event.step_case(), v1::PairEvent::STEP_NOT_SET);
    EXPECT_FALSE(join->Read(&event));
    // The offerer is told nothing more either: its stream ends, because its last attempt is used.
    EXPECT_FALSE(offer.stream->Read(&seen));
    EXPECT_TRUE(hub_->offering().empty());
}

TEST_F(RelayServiceTest, AnOfferAskingAThousandAttemptsClosesAtTheServersFew) {
    auto offer = open_offer(as(a_), *stub_, hub_, 1'000);
    v1::OfferRequest refused;
    refused.mutable_refused();
    // Refuses without any joiner present, and the attempts are used up all the same. The count
    // runs to the server's own limit and not to the 1,000 asked for.
    for (std::uint32_t used = 1; used <= app::kMostAttempts; ++used) {
        ASSERT_TRUE(offer.stream->Write(refused)) << used;
    }
    v1::OfferEvent seen;
    // Ends without the client closing its side, so it is the server that closed the offer.
    EXPECT_FALSE(offer.stream->Read(&seen));
    EXPECT_TRUE(hub_->offering().empty());
}

TEST_F(RelayServiceTest, ACompletedPairingEndsBothStreamsWithOk) {
    auto offer = open_offer(as(a_), *stub_, hub_, 3);
    auto join_context = as(c_);
    auto join = stub_->Join(join_context.get());
    v1::JoinRequest step;
    step.set_peer_id(a_.text());
    step.mutable_step()->mutable_hello();
    ASSERT_TRUE(join->Write(step));
    v1::OfferEvent seen;
    // Each read here waits for the step before it to arrive, so the exchange runs in a fixed
    // order: hello, acceptance, confirm.
    ASSERT_TRUE(offer.stream->Read(&seen));
    v1::OfferRequest accepted;
    accepted.mutable_event()->mutable_accepted();
    ASSERT_TRUE(offer.stream->Write(accepted));
    v1::PairEvent event;
    ASSERT_TRUE(join->Read(&event));
    // Reuses the message: setting confirm replaces the hello, as a step holds one kind at a time,
    // and the peer id stays as it was.
    step.mutable_step()->mutable_confirm();
    ASSERT_TRUE(join->Write(step));
    ASSERT_TRUE(offer.stream->Read(&seen));
    ASSERT_TRUE(seen.step().has_confirm());
    // The pair has to be recorded before the offerer closes its side, so that the end that follows
    // is that of a completed pairing and not of an offer given up.
    ASSERT_TRUE(wait_until([&] { return *store_->are_paired(a_, c_); }));

    // The offering workstation is done; the joiner still has its side open and only reads.
    offer.stream->WritesDone();
    EXPECT_FALSE(offer.stream->Read(&seen));
    auto offered = offer.stream->Finish();
    EXPECT_TRUE(offered.ok()) << offered.error_code() << " " << offered.error_message();
    // The joiner did not call WritesDone, so its stream ends because the offer is over and not
    // because it closed first.
    EXPECT_FALSE(join->Read(&event));
    auto joined = join->Finish();
    EXPECT_TRUE(joined.ok()) << joined.error_code() << " " << joined.error_message();
}

TEST_F(RelayServiceTest, ARefusedJoinEndsWithOkAfterItsEmptyEvent) {
    // Three attempts are allowed, so one refusal ends this joiner's call but leaves two attempts
    // on the offer.
    auto offer = open_offer(as(a_), *stub_, hub_, 3);
    auto join_context = as(c_);
    auto join = stub_->Join(join_context.get());
    v1::JoinRequest hello;
    hello.set_peer_id(a_.text());
    hello.mutable_step()->mutable_hello();
    ASSERT_TRUE(join->Write(hello));
    v1::OfferEvent seen;
    ASSERT_TRUE(offer.stream->Read(&seen));
    v1::OfferRequest refused;
    refused.mutable_refused();
    ASSERT_TRUE(offer.stream->Write(refused));

    v1::PairEvent event;
    ASSERT_TRUE(join->Read(&event));
    EXPECT_EQ(event.step_case(), v1::PairEvent::STEP_NOT_SET);
    // The empty event is the last one. The joiner learns of the refusal from that event and not
    // from the status, which is OK.
    EXPECT_FALSE(join->Read(&event));
    auto joined = join->Finish();
    EXPECT_TRUE(joined.ok()) << joined.error_code() << " " << joined.error_message();

    // The offer stays open for the next joiner.
    EXPECT_FALSE(hub_->offering().empty());
    // Closing its side is how an offerer withdraws: the stream then ends with OK although nobody
    // was paired.
    offer.stream->WritesDone();
    EXPECT_FALSE(offer.stream->Read(&seen));
    EXPECT_TRUE(offer.stream->Finish().ok());
}

TEST_F(RelayServiceTest, AnOfferMustOpenAWindowFirst) {
    auto context = as(a_);
    auto stream = stub_->Offer(context.get());
    v1::OfferRequest event;
    // A challenge is a step meant for a joiner, which makes no sense before a window is open, so
    // the first message decides the call.
    event.mutable_event()->mutable_challenge();
    ASSERT_TRUE(stream->Write(event));
    stream->WritesDone();
    auto status = stream->Finish();
    // The caller gets the reason as a status and not as an event, since no offer exists that could
    // carry one.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "a pairing offer has to open a window first");
}

}  // namespace
}  // namespace velmarin::services

#include "services/peer_hub.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/peer_sharing_fakes.hpp"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;

using Answered = std::expected<PeerAnswer, grpc::Status>;
using std::chrono::steady_clock;
using velmarin::testing::wait_until;

// Whether the thread `tid` of this process is asleep: waiting on a condition, a lock or a read.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// The answer time of these cases is real time that has to pass on one side while the test acts
// within it on the other. A try whose test thread was itself held up past the answer time (a
// loaded machine) proves nothing either way and is repeated with a longer answer time.
constexpr std::chrono::milliseconds kFirstAnswerTime{1000};
constexpr std::chrono::milliseconds kLastAnswerTime{16000};

std::shared_ptr<PeerHub> make_hub(std::chrono::milliseconds answer_time) {
    return std::make_shared<PeerHub>(
        std::make_shared<infra::PairingWindow>(), std::make_shared<infra::PairedPeers>(),
        std::make_shared<app::testing::RecordingAnnouncement>(), answer_time);
}

v1::InboundEvent delivery(PeerHub& hub, std::string report = "report-1") {
    v1::InboundEvent event;
    event.set_call_id(hub.next_call_id());
    event.set_peer_id("peer-b");
    event.mutable_deliver()->set_report_id(std::move(report));
    event.mutable_deliver()->set_sealed(std::string("\x00\x01sealed", 8));
    return event;
}

v1::InboundEvent fetch(PeerHub& hub) {
    v1::InboundEvent event;
    event.set_call_id(hub.next_call_id());
    event.set_peer_id("peer-b");
    event.mutable_fetch_audio()->set_report_id("report-1");
    event.mutable_fetch_audio()->set_take_id("take-1");
    return event;
}

v1::AudioChunkOut chunk(std::string data) {
    v1::AudioChunkOut out;
    out.set_data(std::move(data));
    return out;
}

std::string ended(grpc::StatusCode code, const std::string& text = "") {
    return "ended " + std::to_string(code) + ": " + text;
}

// The data of the next chunk, or how the stream ended.
std::string next_of(AudioStream& stream) {
    auto item = stream.next();
    if (auto* status = std::get_if<grpc::Status>(&item)) {
        return ended(status->error_code(), status->error_message());
    }
    return std::get<v1::AudioChunkOut>(item).data();
}

void expect_status(const grpc::Status& status, grpc::StatusCode code, const std::string& text) {
    EXPECT_EQ(status.error_code(), code);
    EXPECT_EQ(status.error_message(), text);
}

void expect_not_open(const grpc::Status& status) {
    expect_status(status, grpc::StatusCode::UNAVAILABLE,
                  "this workstation is not open to take a document");
}

// The patient hub answers in the client's time; the quick one runs out within a fraction of a
// second.
struct PeerHubTest : ::testing::Test {
    std::shared_ptr<PeerHub> hub = make_hub(60s);
    std::shared_ptr<PeerHub> quick = make_hub(300ms);
};

TEST_F(PeerHubTest, CallIdsKeepCountingWhenSharingGoesOffAndOnAgain) {
    EXPECT_EQ(hub->next_call_id(), "c1");
    EXPECT_EQ(hub->next_call_id(), "c2");
    hub->disable();
    hub->set_identity(SharingIdentity{.self_peer_id = "peer-a", .name = "Front Desk"});
    EXPECT_EQ(hub->next_call_id(), "c3");
}

TEST_F(PeerHubTest, WithoutInboundEveryForwardedCallIsRefusedAndNothingIsRegistered) {
    auto answered = hub->call(delivery(*hub));
    ASSERT_FALSE(answered);
    expect_not_open(answered.error());
    auto audio = hub->open_audio(fetch(*hub));
    ASSERT_FALSE(audio);
    expect_not_open(audio.error());
    EXPECT_EQ(hub->registered(), 0u);
}

TEST_F(PeerHubTest, AnInboundThatWentAwayRefusesTheNextCall) {
    { auto inbound = hub->attach_inbound(); }
    auto answered = hub->call(delivery(*hub));
    ASSERT_FALSE(answered);
    expect_not_open(answered.error());
    EXPECT_EQ(hub->registered(), 0u);
}

TEST_F(PeerHubTest, TheClientsAnswerReachesTheWaitingCallAsItWasGiven) {
    auto inbound = hub->attach_inbound();
    auto waiting = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
    auto event = inbound.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->call_id(), "c1");
    EXPECT_EQ(event->peer_id(), "peer-b");
    EXPECT_EQ(event->deliver().sealed(), std::string("\x00\x01sealed", 8));
    hub->complete("c1", PeerAnswer{.outcome = true, .refused = "kept already"});
    const auto answered = waiting.get();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->outcome);
    EXPECT_EQ(answered->refused, "kept already");
    EXPECT_EQ(hub->registered(), 0u);
}

// A peer that floods leaves the client's queue to the others: past its few waiting calls (a fetch
// among them) it is refused at once, and served again once one is answered.
TEST_F(PeerHubTest, APeerHasOnlyAFewCallsWaitingOnTheClientAndOthersAreForwarded) {
    auto inbound = hub->attach_inbound();
    std::vector<std::future<Answered>> waiting;
    for (std::size_t i = 0; i + 1 < PeerHub::kWaitingPerPeer; ++i) {
        waiting.push_back(
            std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); }));
        ASSERT_TRUE(inbound.next());
    }
    auto audio = hub->open_audio(fetch(*hub));
    ASSERT_TRUE(audio);
    ASSERT_TRUE(inbound.next());

    const auto refused = hub->call(delivery(*hub));
    ASSERT_FALSE(refused);
    expect_status(refused.error(), grpc::StatusCode::RESOURCE_EXHAUSTED,
                  "this workstation already has 4 calls of yours waiting for its user's answer, "
                  "as many as it takes from one workstation; try again once one has been "
                  "answered");
    const auto refused_fetch = hub->open_audio(fetch(*hub));
    ASSERT_FALSE(refused_fetch);
    EXPECT_EQ(refused_fetch.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    auto other = delivery(*hub);
    other.set_peer_id("peer-c");
    const auto other_id = other.call_id();
    auto forwarded = std::async(std::launch::async, [&] { return hub->call(other); });
    auto event = inbound.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->peer_id(), "peer-c");
    hub->complete(other_id, PeerAnswer{.outcome = true});
    EXPECT_TRUE(forwarded.get());

    // The fetch's place comes back with its stream.
    { auto done = std::move(*audio); }
    auto again = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
    event = inbound.next();
    ASSERT_TRUE(event);
    for (const auto& call_id : {"c1", "c2", "c3", event->call_id().c_str()}) {
        hub->complete(call_id, PeerAnswer{.outcome = true});
    }
    for (auto& call : waiting) {
        EXPECT_TRUE(call.get());
    }
    EXPECT_TRUE(again.get());
    EXPECT_EQ(hub->registered(), 0u);
}

TEST_F(PeerHubTest, AnAnswerForAnIdThatNobodyWaitsUnderChangesNothing) {
    auto inbound = hub->attach_inbound();
    auto waiting = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
    ASSERT_TRUE(inbound.next());
    hub->complete("c99", PeerAnswer{.outcome = false, .refused = "not this one"});
    hub->complete("", PeerAnswer{});
    EXPECT_EQ(hub->registered(), 1u);
    hub->complete("c1", PeerAnswer{.outcome = true});
    // The call got the answer given under its own id, not one of the strays.
    const auto answered = waiting.get();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->outcome);
    EXPECT_EQ(answered->refused, "");
}

TEST_F(PeerHubTest, AnUnansweredCallRunsOutAndItsLateAnswerIsDropped) {
    auto inbound = quick->attach_inbound();
    const auto answered = quick->call(delivery(*quick));
    ASSERT_FALSE(answered);
    expect_status(answered.error(), grpc::StatusCode::DEADLINE_EXCEEDED,
                  "this workstation did not answer in time");
    EXPECT_EQ(quick->registered(), 0u);
    quick->complete("c1", PeerAnswer{.outcome = true});
    EXPECT_EQ(quick->registered(), 0u);
}

TEST_F(PeerHubTest, TheAnswerTimeCountsFromQueuingNotFromTheCall) {
    for (auto answer_time = kFirstAnswerTime; answer_time <= kLastAnswerTime; answer_time *= 2) {
        SCOPED_TRACE("answer time " + std::to_string(answer_time.count()) + " ms");
        // The client reads nothing until the queue has been full for longer than the answer time.
        auto timed = make_hub(answer_time);
        auto inbound = timed->attach_inbound();
        for (std::size_t i = 0; i < PeerHub::kInboundQueue; ++i) {
            timed->peer_left("peer-c");
        }
        std::atomic<pid_t> caller{0};
        auto waiting = std::async(std::launch::async, [&] {
            caller = gettid();
            return timed->call(delivery(*timed));
        });
        ASSERT_TRUE(wait_until([&] { return timed->registered() == 1; }));
        // The call waits for room from here on; the time only has to pass.
        std::this_thread::sleep_for(answer_time + answer_time / 2);
        // The delivery is queued only after this.
        const auto room_made = steady_clock::now();
        for (std::size_t i = 0; i < PeerHub::kInboundQueue; ++i) {
            ASSERT_TRUE(inbound.next());
        }
        auto event = inbound.next();
        ASSERT_TRUE(event && event->has_deliver());
        // The answer goes once the call waits for it (or has already given up), so that a call
        // whose time had run out while it waited for room cannot find the answer there at once.
        ASSERT_TRUE(wait_until(
            [&] { return waiting.wait_for(0s) == std::future_status::ready || asleep(caller); }));
        timed->complete(event->call_id(), PeerAnswer{.outcome = true});
        const bool answered_in_time = steady_clock::now() - room_made < answer_time;
        const auto answered = waiting.get();
        if (answered) {
            EXPECT_TRUE(answered->outcome);
            return;
        }
        ASSERT_FALSE(answered_in_time)
            << "answered within the answer time of queuing, yet the call ended "
            << answered.error().error_code() << ": " << answered.error().error_message();
    }
    FAIL() << "the test thread never answered within the answer time";
}

TEST_F(PeerHubTest, ASecondInboundTakesNewCallsWhileAWaitingCallIsStillAnswered) {
    auto first = hub->attach_inbound();
    auto earlier = std::async(std::launch::async, [&] { return hub->call(delivery(*hub, "r1")); });
    auto event = first.next();
    ASSERT_TRUE(event);
    const std::string earlier_id = event->call_id();

    auto second = hub->attach_inbound();
    auto later = std::async(std::launch::async, [&] { return hub->call(delivery(*hub, "r2")); });
    auto moved = second.next();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->deliver().report_id(), "r2");

    hub->complete(earlier_id, PeerAnswer{.outcome = true});
    ASSERT_TRUE(earlier.get());
    // Nothing holds the earlier stream any more: it ends without having seen the new call.
    EXPECT_FALSE(first.next());
    hub->complete(moved->call_id(), PeerAnswer{.outcome = false});
    const auto answered = later.get();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->outcome);
}

// An Inbound stream that ends, by its client leaving or by a newer stream taking its place and
// then its client leaving, answers at once every call that went out on it or waits in it, and
// every fetch whose take the client had not begun to push; a take already being pushed goes on.
// The newer stream keeps its place.
TEST_F(PeerHubTest, EveryCallOnAnInboundThatEndedIsAnsweredAtOnce) {
    constexpr auto kAtOnce = 1s;
    for (const bool replaced : {false, true}) {
        const auto hub = make_hub(600s);
        std::optional<InboundInbox> inbound = hub->attach_inbound();
        auto went_out = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
        ASSERT_TRUE(inbound->next());
        auto pushing = hub->open_audio(fetch(*hub));
        ASSERT_TRUE(pushing);
        const auto pushing_id = inbound->next()->call_id();
        auto route = hub->audio_route(pushing_id);
        ASSERT_TRUE(route);
        auto unpushed = hub->open_audio(fetch(*hub));
        ASSERT_TRUE(unpushed);
        auto queued = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
        ASSERT_TRUE(wait_until([&] { return hub->registered() == 4; }));

        std::optional<InboundInbox> newer;
        if (replaced) {
            newer.emplace(hub->attach_inbound());
        }
        inbound.reset();
        for (auto* call : {&went_out, &queued}) {
            ASSERT_EQ(call->wait_for(kAtOnce), std::future_status::ready) << replaced;
            const auto answered = call->get();
            ASSERT_FALSE(answered) << replaced;
            expect_not_open(answered.error());
        }
        EXPECT_EQ(next_of(*unpushed), ended(grpc::StatusCode::UNAVAILABLE,
                                            "this workstation is not open to take a document"));
        ASSERT_TRUE(route->send(chunk("abc")));
        route.reset();
        EXPECT_EQ(next_of(*pushing), "abc");
        hub->end_audio(pushing_id);
        EXPECT_EQ(next_of(*pushing), ended(grpc::StatusCode::OK));

        auto event = delivery(*hub);
        event.set_peer_id("peer-c");
        if (!replaced) {
            const auto after = hub->call(event);
            ASSERT_FALSE(after);
            expect_not_open(after.error());
            continue;
        }
        auto after = std::async(std::launch::async, [&] { return hub->call(event); });
        auto taken = newer->next();
        ASSERT_TRUE(taken);
        hub->complete(taken->call_id(), PeerAnswer{.outcome = true});
        ASSERT_TRUE(after.get());
    }
}

TEST_F(PeerHubTest, ACallWhosePeerLeftLeavesNothingBehind) {
    auto inbound = hub->attach_inbound();
    std::stop_source peer_leaves;
    auto waiting = std::async(std::launch::async,
                              [&] { return hub->call(delivery(*hub), peer_leaves.get_token()); });
    ASSERT_TRUE(inbound.next());
    EXPECT_EQ(hub->registered(), 1u);
    peer_leaves.request_stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(hub->registered(), 0u);
    {
        auto audio = hub->open_audio(fetch(*hub));
        ASSERT_TRUE(audio);
        EXPECT_EQ(hub->registered(), 1u);
    }
    EXPECT_EQ(hub->registered(), 0u);
}

TEST_F(PeerHubTest, TwoFetchesGetRoutesOfTheirOwn) {
    auto inbound = hub->attach_inbound();
    auto one = hub->open_audio(fetch(*hub));
    auto two = hub->open_audio(fetch(*hub));
    ASSERT_TRUE(one && two);
    auto to_two = hub->audio_route("c2");
    auto to_one = hub->audio_route("c1");
    ASSERT_TRUE(to_one && to_two);
    ASSERT_TRUE(to_two->send(chunk("for two")));
    ASSERT_TRUE(to_one->send(chunk("for one")));
    ASSERT_TRUE(to_one->send(chunk("for one again")));
    to_one.reset();
    hub->end_audio("c1");
    EXPECT_EQ(next_of(*one), "for one");
    EXPECT_EQ(next_of(*one), "for one again");
    EXPECT_EQ(next_of(*one), ended(grpc::StatusCode::OK));
    EXPECT_EQ(next_of(*two), "for two");
    ASSERT_TRUE(to_two->send(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such take here")));
    EXPECT_EQ(next_of(*two), ended(grpc::StatusCode::NOT_FOUND, "no such take here"));
    EXPECT_FALSE(hub->audio_route("c1"));
}

TEST_F(PeerHubTest, PeerLeftWithoutInboundSendsNothingAndTakesNoId) {
    hub->peer_left("peer-b");
    EXPECT_EQ(hub->next_call_id(), "c1");
    auto inbound = hub->attach_inbound();
    hub->peer_left("peer-b");
    auto event = inbound.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->call_id(), "c2");
    EXPECT_EQ(event->peer_id(), "peer-b");
    EXPECT_TRUE(event->has_unpaired());
}

TEST_F(PeerHubTest, SharingOffFailsWaitingCallsAndEndsAudioButKeepsInbound) {
    auto inbound = hub->attach_inbound();
    auto waiting = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
    ASSERT_TRUE(inbound.next());
    auto audio = hub->open_audio(fetch(*hub));
    ASSERT_TRUE(audio);
    ASSERT_TRUE(inbound.next());
    auto route = hub->audio_route("c2");
    ASSERT_TRUE(route && route->send(chunk("first")));

    hub->disable();
    const auto answered = waiting.get();
    ASSERT_FALSE(answered);
    expect_not_open(answered.error());
    // The take was cut off: the peer must not keep what came as a whole one.
    EXPECT_EQ(next_of(*audio), ended(grpc::StatusCode::UNAVAILABLE,
                                     "this workstation is not open to take a document"));
    EXPECT_EQ(hub->registered(), 0u);
    hub->complete("c1", PeerAnswer{.outcome = true});

    auto after = std::async(std::launch::async, [&] { return hub->call(delivery(*hub)); });
    auto event = inbound.next();
    ASSERT_TRUE(event);
    hub->complete(event->call_id(), PeerAnswer{.outcome = true});
    EXPECT_TRUE(after.get());
}

TEST_F(PeerHubTest, AFetchThatHearsNothingRunsOutAndItsRouteGoes) {
    auto inbound = quick->attach_inbound();
    auto audio = quick->open_audio(fetch(*quick));
    ASSERT_TRUE(audio);
    EXPECT_EQ(next_of(*audio), ended(grpc::StatusCode::DEADLINE_EXCEEDED,
                                     "this workstation did not answer in time"));
    EXPECT_FALSE(quick->audio_route("c1"));
    EXPECT_EQ(quick->registered(), 0u);
}

TEST_F(PeerHubTest, ALongTakeStreamsAsLongAsItKeepsMoving) {
    const std::vector<std::string> whole = {"0", "1", "2", "3", "4", ended(grpc::StatusCode::OK)};
    for (auto answer_time = kFirstAnswerTime; answer_time <= kLastAnswerTime; answer_time *= 2) {
        SCOPED_TRACE("answer time " + std::to_string(answer_time.count()) + " ms");
        auto slow = make_hub(answer_time);
        auto inbound = slow->attach_inbound();
        // Each chunk's time counts from the read of the one before, which comes after this
        // (the first: after the fetch was queued).
        auto counted_from = steady_clock::now();
        auto audio = slow->open_audio(fetch(*slow));
        ASSERT_TRUE(audio);
        // Five chunks a third of the answer time apart: the take lasts longer than the answer
        // time, each chunk comes within it.
        auto pusher = std::async(std::launch::async, [&] {
            auto route = slow->audio_route("c1");
            steady_clock::duration longest{};
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(answer_time / 3);
                const auto sending = steady_clock::now();
                if (!route || !route->send(chunk(std::to_string(i)))) {
                    return steady_clock::duration::max();
                }
                longest = std::max(longest, steady_clock::now() - counted_from);
                counted_from = sending;
            }
            route.reset();
            slow->end_audio("c1");
            return longest;
        });
        std::vector<std::string> read;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            read.push_back(next_of(*audio));
        }
        const auto longest = pusher.get();
        if (read == whole) {
            return;
        }
        ASSERT_GE(longest, answer_time)
            << "every chunk came within the answer time, yet " << ::testing::PrintToString(read);
    }
    FAIL() << "the pusher was never in time";
}

TEST_F(PeerHubTest, ABrokenUploadEndsItsFetchAtOnceEvenWithChunksUnread) {
    auto inbound = hub->attach_inbound();
    auto audio = hub->open_audio(fetch(*hub));
    ASSERT_TRUE(audio);
    auto route = hub->audio_route("c1");
    ASSERT_TRUE(route && route->send(chunk("first")));
    hub->fail_audio("c1", not_open_to_documents());
    EXPECT_EQ(next_of(*audio), ended(grpc::StatusCode::UNAVAILABLE,
                                     "this workstation is not open to take a document"));
    EXPECT_EQ(hub->registered(), 0u);

    // A fetch waiting on an empty route is woken, though the upload still holds its route.
    auto waiting = hub->open_audio(fetch(*hub));
    ASSERT_TRUE(waiting);
    auto held = hub->audio_route("c2");
    std::atomic<pid_t> reader{0};
    auto woken = std::async(std::launch::async, [&] {
        reader = gettid();
        return next_of(*waiting);
    });
    // The reader waits for its next chunk (it has nothing else to sleep on).
    ASSERT_TRUE(wait_until([&] { return reader != 0 && asleep(reader); }));
    hub->fail_audio("c2", not_open_to_documents());
    EXPECT_EQ(woken.get(), ended(grpc::StatusCode::UNAVAILABLE,
                                 "this workstation is not open to take a document"));
}

}  // namespace
}  // namespace velmarin::services

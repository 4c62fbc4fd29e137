/*
 * Exercises the relay hub directly, with no transport or store. An attach gives an inbox that the
 * test reads as the workstation's stream would, and call() blocks its thread until the called
 * workstation completes that call id, the inbox ends, the answer time runs out or the caller
 * leaves, so one of the two sides runs on a second thread. The pairing half passes steps between
 * an offerer's inbox and a joiner's queue and counts refusals. Offers expire by a clock the tests
 * set, while answer times pass in real time.
 */
#include "services/relay_hub.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/support/wait.hpp"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using domain::DeviceId;
using velmarin::testing::wait_until;

// Stands still until a test advances it, and a negative step winds it back. It has no lock, so it
// may be advanced only while no other thread is using the hub.
class FakeHubClock final : public HubClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    void advance(std::chrono::seconds by) { now_ += by; }

  private:
    std::chrono::steady_clock::time_point now_{};
};

// The hub answers in the test's own time: a thread that answers late on a loaded machine is still
// in time. Only the case about running out uses a short answer time of its own.
struct Hub : ::testing::Test {
    std::shared_ptr<FakeHubClock> clock = std::make_shared<FakeHubClock>();
    // Built from `clock`, so it has to stay declared after it.
    RelayHub hub{clock, velmarin::testing::kEventLimit};
    DeviceId a{"a"}, b{"b"}, c{"c"};

    // Touching the deliver body is enough to make the event a delivery; its fields stay empty
    // because the hub tests look at the call id alone.
    v1::InboundEvent event(std::string id) {
        v1::InboundEvent e;
        e.set_call_id(std::move(id));
        e.mutable_deliver();
        return e;
    }
    // Answers the next call that reaches `inbox` as `from`, with `answer`.
    std::jthread answerer(AttachInbox& inbox, DeviceId from, RelayAnswer answer) {
        // `inbox` is used by reference and must outlive the thread, so declare the returned
        // jthread after it: its destructor joins first. `from` and `answer` are copied because the
        // parameters are gone once this returns. The thread needs a call to arrive, since it uses
        // the event without checking it.
        return std::jthread([&, from, answer] {
            auto got = inbox.next();
            hub.complete(got->call_id(), from, answer);
        });
    }
};

TEST_F(Hub, CallIdsCountFromOne) {
    EXPECT_EQ(hub.next_call_id(), "r1");
    EXPECT_EQ(hub.next_call_id(), "r2");
}

TEST_F(Hub, ASecondAttachTakesTheNoticesTheFirstHeldAndEveryCallAfterIt) {
    // Held in an optional so that the test can end the first stream at a moment of its choosing,
    // after the second has taken over.
    std::optional<AttachInbox> first = *hub.attach(b);
    hub.notify_unpaired(b, a);
    auto second = *hub.attach(b);
    // The first inbox ends without handing out the notice it still held; the notice moves to the
    // second, so one unread at the moment of replacement is not lost.
    EXPECT_FALSE(first->next().has_value());
    auto notice = second.next();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->has_unpaired());
    // The first stream's own end leaves the second one attached.
    first.reset();
    EXPECT_TRUE(hub.is_attached(b));

    auto reply = answerer(second, b, RelayAnswer{.stored = true});
    // The id is the caller's own and need not come from next_call_id; the answer is matched by
    // whatever id the event carries.
    auto outcome = hub.call(b, event("r9"));
    ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
    EXPECT_TRUE(std::get<RelayAnswer>(outcome).stored);
}

// However an attach ends, every call routed to it is answered at once: Unreachable (its sender
// queues the envelope) when its event never went out, UNAVAILABLE when it went out and no answer
// came; and a call made after the end reaches the next attach, never the one that ended.
TEST_F(Hub, EveryCallRoutedToAnEndedAttachIsAnsweredAtOnce) {
    enum class End { ReaderStops, WriteFails, Dropped, Replaced };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"its reader stops (the client cancelled, or the server stops)", End::ReaderStops},
        {"the write of the event in hand fails", End::WriteFails},
        {"its inbox is dropped (the channel closed)", End::Dropped},
        {"a newer attach of the same workstation replaces it", End::Replaced},
    };
    // The answer time is far beyond the test's: only the end of the stream answers in time.
    constexpr auto kAtOnce = 1s;
    // get_if gives null when the outcome is an answer or Unreachable, so those count as not
    // stopped instead of throwing.
    const auto stopped = [](const CallOutcome& outcome) {
        const auto* status = std::get_if<grpc::Status>(&outcome);
        return status != nullptr && status->error_code() == grpc::StatusCode::UNAVAILABLE &&
               status->error_message() == "that workstation stopped answering part way through";
    };
    for (const auto& c : cases) {
        // A hub for each case, so no attach or waiting call carries over. With 600 s to answer, an
        // outcome within the second cannot come from the answer time.
        RelayHub patient(clock, 600s);
        std::optional<AttachInbox> inbox = *patient.attach(b);
        auto before = std::async(std::launch::async, [&] { return patient.call(b, event("r1")); });
        // Taking r1 from the inbox is what counts as its event going out. r2 is sent afterwards
        // and stays in the inbox, so the two calls meet the end in different states.
        auto sent = inbox->next();
        ASSERT_TRUE(sent.has_value()) << c.name;
        EXPECT_EQ(sent->call_id(), "r1");
        auto at = std::async(std::launch::async, [&] { return patient.call(b, event("r2")); });
        // Both calls have to be registered before the end. If r2 arrived after it, it would be
        // unreachable for lack of an attach, and the case would show nothing about calls still in
        // the inbox.
        ASSERT_TRUE(wait_until([&] { return patient.waiting_calls() == 2; })) << c.name;
        std::optional<AttachInbox> next;
        switch (c.end) {
            case End::ReaderStops:
                inbox->end();
                break;
            case End::WriteFails: {
                auto held = inbox->next();
                ASSERT_TRUE(held.has_value()) << c.name;
                // Naming the call tells the hub that this event was taken from the inbox but never
                // written, so r2 counts as not sent. Without the name it would look like r1 and
                // its sender would not queue it.
                inbox->end(held->call_id());
                break;
            }
            case End::Dropped:
                inbox.reset();
                break;
            case End::Replaced:
                // Attaches again before dropping the old inbox, so the old one's late end is also
                // shown to leave the new attach in place.
                next.emplace(*patient.attach(b));
                inbox.reset();
                break;
        }
        ASSERT_EQ(before.wait_for(kAtOnce), std::future_status::ready) << c.name;
        EXPECT_TRUE(stopped(before.get())) << c.name;
        ASSERT_EQ(at.wait_for(kAtOnce), std::future_status::ready) << c.name;
        EXPECT_TRUE(std::holds_alternative<Unreachable>(at.get())) << c.name;

        // With a replacement there is still an attach, and r3 would wait on it for an answer. In
        // the other cases nobody is attached, so r3 comes back unreachable at once.
        if (c.end != End::Replaced) {
            auto after =
                std::async(std::launch::async, [&] { return patient.call(b, event("r3")); });
            ASSERT_EQ(after.wait_for(kAtOnce), std::future_status::ready) << c.name;
            EXPECT_TRUE(std::holds_alternative<Unreachable>(after.get())) << c.name;
            next.emplace(*patient.attach(b));
        }
        // The next attach takes the next call, and nothing that was meant for the one that ended.
        std::jthread reply([&] {
            // r4 has to be the first thing this inbox gives: r1, r2 or r3 here would mean that a
            // call already answered was kept for the next attach.
            auto got = next->next();
            EXPECT_EQ(got->call_id(), "r4");
            patient.complete(got->call_id(), b, RelayAnswer{.stored = true});
        });
        auto taken = patient.call(b, event("r4"));
        ASSERT_TRUE(std::holds_alternative<RelayAnswer>(taken)) << c.name;
        EXPECT_TRUE(std::get<RelayAnswer>(taken).stored) << c.name;
        EXPECT_EQ(patient.waiting_calls(), 0u) << c.name;
    }
}

// A workstation whose inbox has gone (b) and one that never attached (c) give the same outcome,
// and neither leaves a waiting entry behind.
TEST_F(Hub, AStreamThatWentAwayIsUnreachableAndLeavesNothingWaiting) {
    {
        auto inbox = *hub.attach(b);
        EXPECT_TRUE(hub.is_attached(b));
    }
    EXPECT_FALSE(hub.is_attached(b));
    EXPECT_TRUE(std::holds_alternative<Unreachable>(hub.call(b, event("r1"))));
    EXPECT_TRUE(std::holds_alternative<Unreachable>(hub.call(c, event("r2"))));
    EXPECT_EQ(hub.waiting_calls(), 0u);
}

TEST_F(Hub, AnUnansweredCallRunsOutAndItsLateAnswerIsDropped) {
    // Nobody answers, so the short answer time only has to pass.
    RelayHub quick(clock, 200ms);
    // The inbox is held but not read: dropping it would make the call unreachable instead of
    // letting it run out.
    auto inbox = *quick.attach(b);
    auto outcome = quick.call(b, event("r1"));
    ASSERT_TRUE(std::holds_alternative<grpc::Status>(outcome));
    const auto& status = std::get<grpc::Status>(outcome);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(status.error_message(), "that workstation did not answer in time");
    EXPECT_EQ(quick.waiting_calls(), 0u);
    // The call was removed when it ran out, so its id is now as unknown as one that was never
    // given.
    quick.complete("r1", b, RelayAnswer{});  // dropped, no error
    quick.complete("nonsense", b, RelayAnswer{});
}

TEST_F(Hub, OnlyTheCalledWorkstationCanAnswer) {
    auto inbox = *hub.attach(b);
    // A plain variable is enough: it is written before the thread ends and read after the join,
    // which orders the two.
    std::size_t waiting_after_forgery = 0;
    std::jthread answers([&] {
        auto got = inbox.next();
        hub.complete(got->call_id(), c, RelayAnswer{.refused = "forged"});
        // A forged answer leaves the call waiting for the workstation it went to.
        waiting_after_forgery = hub.waiting_calls();
        hub.complete(got->call_id(), b, RelayAnswer{.stored = true});
    });
    auto outcome = hub.call(b, event("r1"));
    answers.join();
    EXPECT_EQ(waiting_after_forgery, 1u);
    ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
    EXPECT_EQ(std::get<RelayAnswer>(outcome).refused, "");
    EXPECT_TRUE(std::get<RelayAnswer>(outcome).stored);
}

TEST_F(Hub, ACallerThatLeavesTakesItsWaitingCallWithIt) {
    RelayHub patient(clock, 60s);
    auto inbox = *patient.attach(b);
    std::stop_source leave;
    auto call = std::async(std::launch::async,
                           [&] { return patient.call(b, event("r1"), leave.get_token()); });
    // Receiving the event proves that the call is registered and waiting before the stop is asked
    // for.
    ASSERT_TRUE(inbox.next().has_value());
    leave.request_stop();
    auto outcome = call.get();
    ASSERT_TRUE(std::holds_alternative<grpc::Status>(outcome));
    EXPECT_EQ(std::get<grpc::Status>(outcome).error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(patient.waiting_calls(), 0u);
}

TEST_F(Hub, ASecondOfferEndsTheFirstAndItsJoiner) {
    auto first = std::move(hub.open_offer(a, "7K3Q", 60s, 3).inbox);
    auto joins = RelayHub::make_join_queue();
    // Shares the queue given to join_offer, so what the hub does to the joiner, its end included,
    // shows up here.
    HubInbox<JoinItem> join_inbox(joins);
    ASSERT_FALSE(hub.join_offer(a, b, joins).has_value());
    auto second = hub.open_offer(a, "8M4R", 60s, 3);
    // Serial numbers tell offers of the same workstation apart. A stream that ends late closes by
    // its own serial, so it cannot close the offer that replaced it.
    hub.close_offer(a, second.serial - 1);  // the old offer's own close leaves the new one
    EXPECT_FALSE(first.next().has_value());
    EXPECT_FALSE(join_inbox.next().has_value());
    const auto open = hub.offering();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].second, "8M4R");
}

TEST_F(Hub, JoiningIsRefusedInItsOrder) {
    struct Case {
        const char* name;
        bool offer;
        std::chrono::seconds wait;
        bool joined_before;
        const char* refusal;
    };
    // Offers are opened for 60 s: at 59 s one can still be joined, at 60 s it has expired. The
    // "taken" case has another workstation join first.
    const Case cases[] = {
        {"no offer", false, 0s, false, "that workstation is not offering to pair right now"},
        {"expired", true, 60s, false, "that workstation is not offering to pair right now"},
        {"taken", true, 0s, true, "that workstation is already pairing with somebody"},
        {"open", true, 59s, false, nullptr},
    };
    for (const auto& c : cases) {
        RelayHub fresh(clock, 200ms);
        std::optional<HubInbox<OfferItem>> offer;
        if (c.offer) {
            offer.emplace(std::move(fresh.open_offer(a, "7K3Q", 60s, 3).inbox));
        }
        if (c.joined_before) {
            // The loop's `c` hides the fixture's device of the same name, hence the this->.
            ASSERT_FALSE(fresh.join_offer(a, this->c, RelayHub::make_join_queue()));
        }
        clock->advance(c.wait);
        auto refused = fresh.join_offer(a, b, RelayHub::make_join_queue());
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refused.has_value()) << c.name;
        } else {
            ASSERT_TRUE(refused.has_value()) << c.name;
            EXPECT_EQ(refused->error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
            EXPECT_EQ(refused->error_message(), c.refusal) << c.name;
        }
        // Winds the shared clock back, so each case starts from the same instant.
        clock->advance(-c.wait);
    }
}

TEST_F(Hub, RefusalsAreTalliedAndFreeTheJoinerSlot) {
    struct Case {
        std::uint32_t max;
        std::vector<AttemptTally> tallies;
    };
    const Case cases[] = {
        {.max = 1, .tallies = {{.used = 1, .left = 0, .exhausted = true}}},
        {.max = 3,
         .tallies = {{.used = 1, .left = 2, .exhausted = false},
                     {.used = 2, .left = 1, .exhausted = false},
                     {.used = 3, .left = 0, .exhausted = true}}},
    };
    for (const auto& c : cases) {
        RelayHub fresh(clock, 200ms);
        auto offer = fresh.open_offer(a, "7K3Q", 60s, c.max);
        for (const auto& expected : c.tallies) {
            // Joining again after each refusal shows that the slot was freed; a joiner still held
            // there would make this second join fail as already taken.
            ASSERT_FALSE(fresh.join_offer(a, b, RelayHub::make_join_queue()).has_value());
            // For three attempts the tallies go used 1, 2, 3 and left 2, 1, 0, and the offer is
            // exhausted only at the last.
            EXPECT_EQ(fresh.refuse(a), expected);
        }
    }
    // A workstation with no offer gets an exhausted tally with nothing used, so a caller that
    // closes on `exhausted` needs no separate case for it.
    EXPECT_EQ(hub.refuse(a), (AttemptTally{.used = 0, .left = 0, .exhausted = true}));
}

TEST_F(Hub, OnlyAnAcceptedJoinerMayConfirm) {
    auto offer = hub.open_offer(a, "7K3Q", 60s, 3);
    auto joins = RelayHub::make_join_queue();
    HubInbox<JoinItem> join_inbox(joins);
    ASSERT_FALSE(hub.join_offer(a, b, joins).has_value());
    v1::PairEvent challenge;
    challenge.mutable_challenge();
    // The steps return a refusal or nothing, so an empty result means that the step was passed on.
    // A challenge is passed on without making the joiner accepted.
    ASSERT_FALSE(hub.answer_joiner(a, challenge).has_value());
    EXPECT_FALSE(hub.accepted_joiner(a, b));
    v1::PairEvent accepted;
    accepted.mutable_accepted();
    ASSERT_FALSE(hub.answer_joiner(a, accepted).has_value());
    EXPECT_TRUE(hub.accepted_joiner(a, b));
    EXPECT_FALSE(hub.accepted_joiner(a, c));
    // A refusal also takes back an acceptance already given, so a confirm that comes after it no
    // longer counts.
    hub.refuse(a);
    EXPECT_FALSE(hub.accepted_joiner(a, b));
}

TEST_F(Hub, StepsPassBothWaysAndAGoneOffererIsNotOffering) {
    // Kept in an optional so that reset() can stand for the offerer's stream going away.
    auto offer = std::make_optional(std::move(hub.open_offer(a, "7K3Q", 60s, 3).inbox));
    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id("7K3Q");
    ASSERT_FALSE(hub.forward_to_offerer(a, hello).has_value());
    auto got = offer->next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<v1::OfferEvent>(*got).step().hello().window_id(), "7K3Q");
    offer.reset();
    auto refused = hub.forward_to_offerer(a, hello);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error_message(), "that workstation is not offering to pair right now");
    // The other direction is refused too: with the offer gone there is no joiner left to answer.
    EXPECT_TRUE(hub.answer_joiner(a, v1::PairEvent()).has_value());
}

}  // namespace
}  // namespace velmarin::services

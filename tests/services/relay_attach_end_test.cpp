// The ways a workstation's Attach ends, with deliveries made before, at and after the end: every
// sender is answered at once, what is made after the end waits for the owner's next attach, and
// nothing is handed to an attach that is not the owner's (its token ended, or an older one).
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "loopback.hpp"
#include "services/relay_server.hpp"
#include "services/relay_service.hpp"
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
using domain::DeviceId;
using testing_support::Loopback;
using velmarin::testing::wait_until;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What a sender may wait past the end of the attach its call was routed to.
constexpr auto kAtOnce = 1s;

// Tokens that each end when the test issued them to end.
class TimedTokens final : public app::TokenAuthority {
  public:
    // Leaves the locking to issue_until: mutex_ is not recursive, so taking it here as well would
    // block the thread on itself.
    std::expected<app::IssuedToken, domain::TokenError> issue(
        const domain::Subject& subject) override {
        return app::IssuedToken{.token = issue_until(subject, Steady::now() + 900s),
                                .lifetime = 900s};
    }
    // The number in a token is the count of tokens issued so far, read under the lock, and entries
    // are not erased, so no two tokens share a text: "token-0", then "token-1". An end that has
    // already passed is accepted here and refused when the token is verified.
    std::string issue_until(const domain::Subject& subject, Steady::time_point until) {
        std::lock_guard lock(mutex_);
        auto token = "token-" + std::to_string(issued_.size());
        issued_.emplace(token, std::pair(subject, until));
        return token;
    }
    // Goes through verify_bearer, so both ways of checking refuse the same tokens at the same
    // instant. It takes no lock of its own, since verify_bearer does.
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        auto bearer = verify_bearer(token);
        if (!bearer) {
            return std::unexpected(bearer.error());
        }
        return bearer->subject;
    }
    // An unknown token and an ended one get the same error. A token is refused from the exact
    // instant of its end (<=). What is left is worked out from a second reading of the clock, so
    // it is a little shorter than what the check saw.
    std::expected<Bearer, domain::TokenError> verify_bearer(std::string_view token) override {
        std::lock_guard lock(mutex_);
        const auto found = issued_.find(std::string(token));
        if (found == issued_.end() || found->second.second <= Steady::now()) {
            return std::unexpected(domain::TokenError::rejected());
        }
        return Bearer{.subject = found->second.first, .left = found->second.second - Steady::now()};
    }

  private:
    std::mutex mutex_;
    // Token text to its subject and its end. Ended entries stay in the map, which is what keeps
    // its size usable as the next token's number.
    std::map<std::string, std::pair<domain::Subject, Steady::time_point>> issued_;
};

// The client's side of one Attach. The stream uses the context for as long as it lives, so the
// context is declared first and therefore destroyed last.
struct Attach {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> stream;
};

using Answer = std::pair<grpc::Status, bool>;

// Runs the real hub, service and server over a loopback channel, with fakes for the store, the
// blobs, the devices and the wall clock. a_ sends and b_ receives. Members are declared in order
// of dependence: the stub and the loopback go first on the way out, then the server and the
// handler, and the state the hub's callback reads goes after the hub.
class AttachEnds : public ::testing::Test {
  protected:
    // Alpha is enrolled before Beta and the list is newest first, so listed[0] is Beta (b_, the
    // recipient) and listed[1] is Alpha (a_, the sender).
    void SetUp() override {
        for (const char* name : {"Alpha", "Beta"}) {
            devices_->enrol(app::NewDevice{.hwid = name, .name = name, .now = clock_->now()});
        }
        const auto listed = devices_->list().value();  // newest first
        b_ = listed[0].id;
        a_ = listed[1].id;
        ASSERT_TRUE(store_->pair(a_, b_));
        handler_ = std::make_shared<RelayService>(RelayServicePorts{
            .hub = hub_,
            .store = store_,
            .blobs = blobs_,
            .devices = devices_,
            .relay = std::make_shared<app::RelayUseCase>(
                store_, blobs_, clock_, [] { return Steady::now(); }, app::EnvelopeRoom::kBounds),
            .clock = clock_,
            .slowest_link = std::numeric_limits<std::uint64_t>::max(),
        });
        server_ = std::make_unique<RelayServer>(handler_, tokens_);
        loopback_ = std::make_unique<Loopback>(std::vector<grpc::Service*>{server_.get()});
        stub_ = v1::Relay::NewStub(loopback_->channel());
        // One token of 900 s serves all the sender's calls, so no case fails because the sender's
        // own sign-in ended.
        sender_ = tokens_->issue(domain::Subject::device(a_))->token;
    }

    // A gRPC client context serves one call, so each call gets a new one. The 30 s deadline turns
    // a stream that hangs into a failed test; an attach held open through a case has to fit within
    // it too.
    std::unique_ptr<grpc::ClientContext> with(const std::string& token) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token);
        context->set_deadline(std::chrono::system_clock::now() + 30s);
        return context;
    }
    // A token of the recipient that ends `in` from now.
    std::string recipient_token(std::chrono::milliseconds in) {
        return tokens_->issue_until(domain::Subject::device(b_), Steady::now() + in);
    }
    // Returns once the call is started, which may be before the server has registered it. Callers
    // wait on the hub or read from the stream before relying on the attach.
    Attach attach(const std::string& token) {
        auto context = with(token);
        auto stream = stub_->Attach(context.get(), v1::AttachRequest());
        return {.context = std::move(context), .stream = std::move(stream)};
    }
    // Deliver blocks until the recipient answers or the service does, so it runs on its own thread
    // while the test plays the recipient. The temporary context lives until the call returns. The
    // future's destructor waits for the thread, so an early return from the test still joins it,
    // at the latest when the 30 s deadline passes.
    std::future<Answer> deliver(std::string report) {
        return std::async(std::launch::async, [this, report = std::move(report)] {
            v1::RelayDeliverRequest request;
            request.set_peer_id(b_.text());
            request.mutable_deliver()->set_report_id(report);
            request.mutable_deliver()->set_handoff_number(1);
            request.mutable_deliver()->set_kind("handoff");
            request.mutable_deliver()->set_sealed("sealed");
            v1::DeliverResponse response;
            auto status = stub_->Deliver(with(sender_).get(), request, &response);
            return Answer(status, response.stored());
        });
    }
    // The next delivery on `attach`, left unanswered.
    std::optional<v1::InboundEvent> next(Attach& attach) {
        v1::InboundEvent event;
        if (!attach.stream->Read(&event)) {
            return std::nullopt;
        }
        return event;
    }
    // `token` has to be one of the recipient's: the hub takes an answer from the workstation that
    // was called and drops one from another.
    void complete(const v1::InboundEvent& event, const std::string& token) {
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        EXPECT_TRUE(stub_->CompleteDelivery(with(token).get(), answer, &ok).ok());
    }
    // Takes the next delivery on `attach` and answers it; its report id.
    std::string take(Attach& attach, const std::string& token) {
        // An ended stream gives a text that no report carries, so the caller's comparison fails
        // with the reason in its message instead of reading an empty optional.
        auto event = next(attach);
        if (!event) {
            return "(the stream ended)";
        }
        complete(*event, token);
        return event->deliver().report_id();
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<FakeRelayStore> store_ = std::make_shared<FakeRelayStore>(clock_);
    std::shared_ptr<FakeRelayBlobs> blobs_ = std::make_shared<FakeRelayBlobs>();
    std::shared_ptr<FakeDeviceRegistry> devices_ = std::make_shared<FakeDeviceRegistry>();
    std::shared_ptr<TimedTokens> tokens_ = std::make_shared<TimedTokens>();
    // The newest token of the recipient the front end saw on another connection, if any.
    std::mutex elsewhere_mutex_;
    std::optional<Steady::time_point> elsewhere_;
    // The callback gives the same answer for whichever device it is asked about, which is enough
    // because b_ is the one that attaches here. It locks because the test body changes the value
    // while the server's threads are running.
    std::shared_ptr<RelayHub> hub_ =
        std::make_shared<RelayHub>(std::make_shared<SteadyHubClock>(), RelayHub::kAnswerTime,
                                   [this](const DeviceId&) -> std::optional<Steady::time_point> {
                                       std::lock_guard lock(elsewhere_mutex_);
                                       return elsewhere_;
                                   });
    std::shared_ptr<RelayService> handler_;
    std::unique_ptr<RelayServer> server_;
    std::unique_ptr<Loopback> loopback_;
    std::unique_ptr<v1::Relay::Stub> stub_;
    std::string sender_;
    DeviceId a_, b_;
};

// The two cases with a second Attach differ in its token: one that ends 60 s after the owner's
// counts as newer, one that ends 60 s before it as older. NewerTokenElsewhere opens no second
// stream and only sets elsewhere_.
enum class Ending {
    Cancel,
    TokenEnds,
    NewerTokensAttach,
    OlderTokensAttach,
    NewerTokenElsewhere,
};

TEST_F(AttachEnds, EverySenderIsAnsweredAtOnceAndOnlyTheOwnersAttachIsHandedAnything) {
    // Has to cover the attach, the "before" delivery with its completion, and the reading of "at",
    // all of which need the owner's token to be still valid.
    constexpr auto kShortToken = 3s;
    struct Case {
        const char* name;
        Ending ending;
        // Whether the owner's attach ends (else the newcomer is refused and it stands on).
        bool owner_ends;
        // The status the owner's attach ends with, where it ends.
        grpc::StatusCode owner_status;
        std::string owner_text;
    };
    const std::vector<Case> cases = {
        {.name = "the client cancels",
         .ending = Ending::Cancel,
         .owner_ends = true,
         .owner_status = grpc::StatusCode::CANCELLED},
        {.name = "its token ends",
         .ending = Ending::TokenEnds,
         .owner_ends = true,
         .owner_status = grpc::StatusCode::UNAUTHENTICATED,
         .owner_text = "the sign-in this attach came with has ended; sign in again to attach"},
        {.name = "a newer token's attach",
         .ending = Ending::NewerTokensAttach,
         .owner_ends = true,
         .owner_status = grpc::StatusCode::OK},
        {.name = "an older token's attach",
         .ending = Ending::OlderTokensAttach,
         .owner_ends = false},
        {.name = "a newer token on another connection",
         .ending = Ending::NewerTokenElsewhere,
         .owner_ends = true,
         .owner_status = grpc::StatusCode::FAILED_PRECONDITION,
         .owner_text =
             "this workstation has signed in again since; only its newest sign-in may attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With 900 s, a newer token ends at about 960 s and an older one at about 840 s, so
        // neither ends by itself while a case runs.
        const auto owner_ends_in = c.ending == Ending::TokenEnds ? kShortToken : 900s;
        const auto owner_token = recipient_token(owner_ends_in);
        auto owner = attach(owner_token);
        ASSERT_TRUE(wait_until([&] { return hub_->is_attached(b_); }));

        // Before: handed over and answered.
        auto before = deliver("before");
        EXPECT_EQ(take(owner, owner_token), "before");
        const auto [before_status, before_stored] = before.get();
        EXPECT_TRUE(before_status.ok()) << before_status.error_message();
        EXPECT_TRUE(before_stored);

        // At: out on the stream, unanswered when the attach ends.
        auto at = deliver("at");
        // Reading without completing leaves the call in the state the cases are about: its event
        // went out, so the sender cannot be told that it was stored, nor can the envelope be
        // queued as if it had not been sent.
        const auto at_event = next(owner);
        ASSERT_TRUE(at_event);
        EXPECT_EQ(at_event->deliver().report_id(), "at");

        std::optional<Attach> newcomer;
        std::string newcomer_token;
        switch (c.ending) {
            case Ending::Cancel:
                owner.context->TryCancel();
                break;
            // Nothing to do: the owner's 3 s run out during the wait below.
            case Ending::TokenEnds:
                break;
            case Ending::NewerTokensAttach:
                newcomer_token = recipient_token(owner_ends_in + 60s);
                newcomer = attach(newcomer_token);
                break;
            case Ending::OlderTokensAttach:
                newcomer_token = recipient_token(owner_ends_in - 60s);
                newcomer = attach(newcomer_token);
                break;
            case Ending::NewerTokenElsewhere: {
                std::lock_guard lock(elsewhere_mutex_);
                elsewhere_ = Steady::now() + owner_ends_in + 60s;
                break;
            }
        }
        if (c.ending == Ending::OlderTokensAttach) {
            // The thief is refused and takes nothing; the owner answers what it was handed.
            v1::InboundEvent taken;
            // Read blocks until the server refuses the newcomer, so the checks after it see the
            // hub with the refusal already made.
            EXPECT_FALSE(newcomer->stream->Read(&taken));
            const auto refused = newcomer->stream->Finish();
            EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
            EXPECT_EQ(refused.error_message(),
                      "this workstation has signed in again since; only its newest sign-in may "
                      "attach");
            EXPECT_TRUE(hub_->is_attached(b_));
            // Emptied because its call is already finished; the clean-up at the end of the case
            // would otherwise cancel and finish it a second time.
            newcomer.reset();
            complete(*at_event, owner_token);
        }
        // A delivery made after the end; where the owner's attach ended on its own, the one
        // elsewhere is found once a delivery is routed, so this one ends it.
        const auto end_seen = [&] {
            // A replaced owner cannot be seen through is_attached, which stays true for the
            // newcomer, so holding a newcomer counts as the end there. For a token that ends, the
            // wait may last 3 s + 5 s = 8 s.
            return c.ending == Ending::NewerTokenElsewhere ||
                   c.ending == Ending::OlderTokensAttach || !hub_->is_attached(b_) || newcomer;
        };
        ASSERT_TRUE(wait_until(end_seen, owner_ends_in + 5s));
        auto after = deliver("after");

        // Waiting on the future first makes a late answer a failure after one second; get() alone
        // would sit there for as long as the call does.
        ASSERT_EQ(at.wait_for(kAtOnce), std::future_status::ready);
        const auto [at_status, at_stored] = at.get();
        if (c.owner_ends) {
            EXPECT_EQ(at_status.error_code(), grpc::StatusCode::UNAVAILABLE);
            EXPECT_EQ(at_status.error_message(),
                      "that workstation stopped answering part way through");
        } else {
            EXPECT_TRUE(at_status.ok()) << at_status.error_message();
        }

        // After: taken by the owner's attach that stands, else queued at once for its next.
        if (c.ending == Ending::NewerTokensAttach) {
            // Has to come before the wait on `after`: with an attach standing, the sender is
            // answered when this completion arrives and not before.
            EXPECT_EQ(take(*newcomer, newcomer_token), "after");
        } else if (!c.owner_ends) {
            EXPECT_EQ(take(owner, owner_token), "after");
        }
        ASSERT_EQ(after.wait_for(kAtOnce), std::future_status::ready);
        const auto [after_status, after_stored] = after.get();
        EXPECT_TRUE(after_status.ok()) << after_status.error_message();
        EXPECT_TRUE(after_stored);

        if (c.owner_ends) {
            // The ended attach is handed nothing more, and says why it ended.
            v1::InboundEvent more;
            EXPECT_FALSE(owner.stream->Read(&more));
            const auto ended = owner.stream->Finish();
            EXPECT_EQ(ended.error_code(), c.owner_status) << ended.error_message();
            // An empty text means that the case fixes only the status code, as for a cancel or a
            // replacement.
            if (!c.owner_text.empty()) {
                EXPECT_EQ(ended.error_message(), c.owner_text);
            }
        }
        if (c.ending == Ending::Cancel || c.ending == Ending::TokenEnds ||
            c.ending == Ending::NewerTokenElsewhere) {
            // The owner's next attach, with its newest token, takes what waited for it.
            EXPECT_FALSE(hub_->is_attached(b_));
            // Has to be newer than the token seen elsewhere as well, since elsewhere_ is still
            // set: 900 s + 120 s = 1020 s against 960 s.
            const auto next_token = recipient_token(owner_ends_in + 120s);
            auto again = attach(next_token);
            EXPECT_EQ(take(again, next_token), "after");
            again.context->TryCancel();
            (void)again.stream->Finish();
        }
        // Waits because an envelope is dropped on the server's side after its completion has been
        // answered, so the store may still hold it for a moment.
        EXPECT_TRUE(wait_until([&] { return store_->envelopes().empty(); }));
        if (newcomer) {
            newcomer->context->TryCancel();
            (void)newcomer->stream->Finish();
        }
        if (!c.owner_ends) {
            owner.context->TryCancel();
            (void)owner.stream->Finish();
        }
        // The next case begins by waiting for b_ to be attached; an attach left over from this one
        // would satisfy that wait too early.
        ASSERT_TRUE(wait_until([&] { return !hub_->is_attached(b_); }));
        std::lock_guard lock(elsewhere_mutex_);
        // Cleared so that a later case does not have its owner's 900 s token judged older than the
        // one seen here.
        elsewhere_.reset();
    }
}

}  // namespace
}  // namespace velmarin::services

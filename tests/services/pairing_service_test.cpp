/*
 * Runs the Pair exchange over a loopback gRPC connection and checks how it ends when the joiner
 * sends broken bytes, stops early or stays silent. The tests about places build their own
 * PairingServer with small CallLimits, over the fixture's hub and window. A stream first needs a
 * place; the exchange then reads its hello and answers with a challenge, and a challenge for the
 * open window makes the place firm. The tests therefore wait for the exchange to start, or for the
 * challenge, wherever the next stream must come later.
 */
#include "services/pairing_service.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "infra/peer/proof.hpp"
#include "infra/peer/tokens.hpp"
#include "infra/peer/window.hpp"
#include "loopback.hpp"
#include "services/pairing_server.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/peer_sharing_fakes.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"

namespace velmarin::services {
namespace {

using testing_support::Loopback;

// A sharing host with its window open, serving Pair on loopback.
struct PairingServiceTest : ::testing::Test {
    void SetUp() override {
        hub->set_identity(SharingIdentity{.self_peer_id = "host-id", .name = "Front Desk"});
        window->open(domain::Sensitive("4711"), "7K3Q", std::chrono::seconds(60), 3);
    }

    // The order of these members matters: the hub is built from the window, the server from the
    // hub and the loopback from the server. They are destroyed in reverse, so the loopback goes
    // before the server it points to.
    std::shared_ptr<infra::PairingWindow> window = std::make_shared<infra::PairingWindow>();
    std::shared_ptr<PeerHub> hub =
        std::make_shared<PeerHub>(window, std::make_shared<infra::PairedPeers>(),
                                  std::make_shared<app::testing::RecordingAnnouncement>());
    PairingServer server{
        std::make_shared<PairingService>(hub, std::make_shared<infra::PeerCrypto>())};
    Loopback loopback{{&server}};
};

TEST_F(PairingServiceTest, AMessageThatDoesNotDecodeEndsTheExchangeWithItsOwnStatus) {
    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id("7K3Q");
    hello.mutable_hello()->set_cert_pem("not blank");
    // A field longer than what follows it; and a wire type that does not exist.
    for (const std::string& broken : {std::string("\x0a\x05"
                                                  "ab"),
                                      std::string("\x07")}) {
        // Sent alone, the broken message is the first thing the exchange reads; sent second, it
        // meets an exchange already under way. The "ab" above stands in a literal of its own
        // because a hex escape takes in every hex digit that follows, and a and b are hex digits.
        for (const auto& messages : {std::vector<std::string>{broken},
                                     std::vector<std::string>{hello.SerializeAsString(), broken}}) {
            SCOPED_TRACE(messages.size());
            std::vector<std::string> answers;
            // The messages go out as raw bytes, since the generated stub takes only a PairRequest
            // and would encode it correctly.
            const auto status = testing_support::call_method_with(
                loopback.channel(), "/velmarin.v1.Pairing/Pair", std::nullopt, messages, &answers);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
            EXPECT_EQ(status.error_message(),
                      "failed to decode Protobuf message: PairRequest: the message is not valid");
            // After a hello the challenge went out before the broken message was read.
            EXPECT_EQ(answers.size(), messages.size() - 1);
        }
    }
}

TEST_F(PairingServiceTest, AJoinerThatStopsAfterItsHelloStillHearsThePartWayText) {
    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id("7K3Q");
    hello.mutable_hello()->set_cert_pem("not blank");
    const auto status = testing_support::call_method_with(
        loopback.channel(), "/velmarin.v1.Pairing/Pair", std::nullopt, {hello.SerializeAsString()});
    // The idle test below relies on this code too: there ABORTED shows that a stream got a place
    // and reached the exchange.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "the exchange stopped part way through");
}

// The exchange, told each time the server hands it a stream that has its place.
class CountedPairing final : public Pairing {
  public:
    explicit CountedPairing(std::shared_ptr<Pairing> inner) : inner_(std::move(inner)) {}
    grpc::Status pair(
        Call& call,
        grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>& stream) override {
        // Counted before the inner call, which does not return while it waits for a hello;
        // counting afterwards would show a silent stream only once it had ended.
        ++started;
        return inner_->pair(call, stream);
    }
    // Atomic because the server's threads raise it while the test thread polls it.
    std::atomic<int> started{0};

  private:
    std::shared_ptr<Pairing> inner_;
};

// Two places: a stream that never sent its hello gives its place to a newcomer; one whose joiner
// has had its challenge for the open window keeps it, and a newcomer finding only such streams is
// refused; a hello naming another window has its challenge too, but its place gives way.
TEST_F(PairingServiceTest, AStreamHoldsItsPlaceFirmlyOnlyOnceChallengedForTheOpenWindow) {
    for (const std::string window_id : {"7K3Q", "ZZZZ"}) {
        SCOPED_TRACE(window_id);
        const bool open_window = window_id == "7K3Q";
        // Each round gets a new server, so no place or count is left over from the round before;
        // the hub and its open window are shared.
        auto counted = std::make_shared<CountedPairing>(
            std::make_shared<PairingService>(hub, std::make_shared<infra::PeerCrypto>()));
        PairingServer limited(counted, std::make_shared<CallLimits>(CallLimits::Sizes{
                                           .token_free_calls = 3, .token_free_streams = 2}));
        Loopback limited_loopback{{&limited}};
        auto stub = v1::Pairing::NewStub(limited_loopback.channel());
        v1::PairRequest hello;
        hello.mutable_hello()->set_window_id(window_id);
        hello.mutable_hello()->set_cert_pem("not blank");
        // A ClientContext can be neither copied nor moved, and the stream goes on using it, so it
        // lives on the heap and keeps its address when an Exchange is moved. Declared first, it
        // also outlives the stream.
        struct Exchange {
            std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
            std::unique_ptr<grpc::ClientReaderWriter<v1::PairRequest, v1::PairEvent>> stream;
        };
        const auto open = [&] {
            Exchange exchange;
            // Bounds the blocking reads below, so a stream that the server never ends fails the
            // test instead of hanging it.
            exchange.context->set_deadline(std::chrono::system_clock::now() +
                                           velmarin::testing::kEventLimit);
            exchange.stream = stub->Pair(exchange.context.get());
            return exchange;
        };
        // Returns true only after the challenge has arrived, so a stream opened afterwards meets
        // an exchange that has already been challenged.
        const auto challenged = [&](Exchange& exchange) {
            v1::PairEvent challenge;
            return exchange.stream->Write(hello) && exchange.stream->Read(&challenge) &&
                   challenge.has_challenge();
        };
        // A failed read means that no more messages will come, and only then does Finish give the
        // final status without leaving one unread.
        const auto ended = [](Exchange& exchange) {
            v1::PairEvent none;
            EXPECT_FALSE(exchange.stream->Read(&none));
            return exchange.stream->Finish();
        };

        auto silent = open();
        // Opening a stream on the client does not show that the server has placed it. In the ZZZZ
        // round neither of the first two streams is firm, so the older gives way, and without this
        // wait said_hello could be the older one.
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return counted->started == 1; }));
        auto said_hello = open();
        ASSERT_TRUE(challenged(said_hello));

        // The newcomer takes the silent stream's place, which ends.
        auto newcomer = open();
        EXPECT_EQ(ended(silent).error_code(), grpc::StatusCode::CANCELLED);
        ASSERT_TRUE(challenged(newcomer));

        // For 7K3Q both held streams are firm and this one is refused. For ZZZZ neither is, so
        // said_hello, now the oldest, makes room for it.
        auto third = open();
        std::vector<Exchange*> held{&newcomer};
        if (open_window) {
            held.push_back(&said_hello);
            // Both places are firm now.
            const auto status = ended(third);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
            // This is the text for the bound on all exchanges; the one for a single address would
            // say "from your address".
            EXPECT_EQ(status.error_message(),
                      "this server already has 2 pairing exchanges open, as many as it takes; "
                      "try again once one has closed");
        } else {
            EXPECT_EQ(ended(said_hello).error_code(), grpc::StatusCode::CANCELLED);
            EXPECT_TRUE(challenged(third));
            held.push_back(&third);
        }
        for (auto* exchange : held) {
            // These exchanges are still waiting for the joiner's next message, so without the
            // cancel Finish would block until the server or the deadline ended them.
            exchange->context->TryCancel();
            exchange->stream->Finish();
        }
    }
}

TEST_F(PairingServiceTest, AJoinerSilentForTheIdleLimitIsEndedAndItsPlaceGivenBack) {
    using namespace std::chrono_literals;
    // With a single place, the second round can begin only if the first has given its place back.
    // The idle limit of one second is real time and passes once in each round.
    auto limits = std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 2, .token_free_streams = 1, .idle_limit = 1s});
    PairingServer limited(
        std::make_shared<PairingService>(hub, std::make_shared<infra::PeerCrypto>()), limits);
    Loopback limited_loopback{{&limited}};
    auto stub = v1::Pairing::NewStub(limited_loopback.channel());
    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id("7K3Q");
    hello.mutable_hello()->set_cert_pem("not blank");

    // Silent from the start, and silent after the challenge: each is ended by the server long
    // before the client's own deadline, and holds the listener's one place no longer.
    for (const bool says_hello : {false, true}) {
        SCOPED_TRACE(says_hello);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
        auto silent = stub->Pair(&context);
        if (says_hello) {
            ASSERT_TRUE(silent->Write(hello));
            v1::PairEvent challenge;
            ASSERT_TRUE(silent->Read(&challenge));
            EXPECT_TRUE(challenge.has_challenge());
        }
        v1::PairEvent none;
        EXPECT_FALSE(silent->Read(&none));
        // CANCELLED shows that the server ended the stream; had the client's own deadline run out,
        // the code would be DEADLINE_EXCEEDED.
        EXPECT_EQ(silent->Finish().error_code(), grpc::StatusCode::CANCELLED);

        // Polled because the client may hear of the end before the server has freed the place. A
        // try that is refused ends with another code and is repeated with a new context, as a
        // ClientContext serves one call only.
        EXPECT_TRUE(velmarin::testing::wait_until([&] {
            grpc::ClientContext next_context;
            next_context.set_deadline(std::chrono::system_clock::now() +
                                      velmarin::testing::kEventLimit);
            auto next = stub->Pair(&next_context);
            // Closing without a hello makes the exchange stop part way, so a try that got the
            // place gives it up again by itself.
            next->WritesDone();
            return next->Finish().error_code() == grpc::StatusCode::ABORTED;
        }));
    }
}

}  // namespace
}  // namespace velmarin::services

// Three workstations of a practice enrol through Session with the enrolment code and hand
// reports, takes and pairings to each other through the built server's Relay service.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "velmarin/v1/relay.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'c');

struct Workstation {
    std::string id;
    std::string token;
};

class RelayEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            auto store = infra::open_store(data(), kKey);
            ASSERT_TRUE(store) << to_string(store.error());
            infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
            ASSERT_TRUE(password.set("a long enough password"));
        }
        server_.emplace(
            std::vector<std::string>{"--data-dir", data().string(), "--insecure-no-tls", "--admin",
                                     "", "--bind", "127.0.0.1:0"},
            std::map<std::string, std::string>{{"VELMARIN_DB_KEY", kKey}, {"NO_COLOR", "1"}},
            dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready);
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                           grpc::InsecureChannelCredentials());
        session_ = v1::Session::NewStub(channel);
        relay_ = v1::Relay::NewStub(channel);
        auto store = infra::open_store(data(), kKey);
        ASSERT_TRUE(store);
        auto deployment =
            infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        ASSERT_TRUE(deployment);
        code_ = (*deployment)->enrolment_code();
        a_ = enrol("A");
        b_ = enrol("B");
        c_ = enrol("C");
    }
    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(30s), 0);
        }
    }
    std::filesystem::path data() const { return dir_.path() / "data"; }

    Workstation enrol(const std::string& name) {
        grpc::ClientContext enrol_context;
        v1::EnrollRequest enroll;
        enroll.set_enrolment_code(code_);
        enroll.set_hwid("hw-" + name);
        enroll.set_device_name(name);
        v1::EnrollResponse enrolled;
        auto status = session_->Enroll(&enrol_context, enroll, &enrolled);
        EXPECT_TRUE(status.ok()) << status.error_message();
        grpc::ClientContext auth_context;
        v1::AuthenticateRequest authenticate;
        authenticate.set_device_id(enrolled.device_id());
        authenticate.set_device_secret(enrolled.device_secret());
        v1::AuthenticateResponse token;
        status = session_->Authenticate(&auth_context, authenticate, &token);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return {enrolled.device_id(), token.access_token()};
    }
    std::unique_ptr<grpc::ClientContext> as(const Workstation& w) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + w.token);
        context->set_deadline(std::chrono::system_clock::now() + 60s);
        return context;
    }
    // Pairs `joiner` with `offerer` through an offer, as the two clients would.
    void pair(const Workstation& offerer, const Workstation& joiner) {
        auto offer_context = as(offerer);
        auto offer = relay_->Offer(offer_context.get());
        v1::OfferRequest open;
        open.mutable_open()->set_window_id("7K3Q");
        open.mutable_open()->set_ttl_seconds(60);
        open.mutable_open()->set_max_attempts(3);
        ASSERT_TRUE(offer->Write(open));
        for (int i = 0; i < 200 && !offering(joiner, offerer); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        auto join_context = as(joiner);
        auto join = relay_->Join(join_context.get());
        v1::JoinRequest confirm;
        confirm.set_peer_id(offerer.id);
        confirm.mutable_step()->mutable_confirm();
        v1::OfferEvent seen;
        ASSERT_TRUE(join->Write(confirm));
        ASSERT_TRUE(offer->Read(&seen));
        EXPECT_FALSE(paired(offerer, joiner)) << "a confirm before the proof was accepted";
        v1::OfferRequest accepted;
        accepted.mutable_event()->mutable_accepted();
        ASSERT_TRUE(offer->Write(accepted));
        v1::PairEvent event;
        ASSERT_TRUE(join->Read(&event));
        ASSERT_TRUE(join->Write(confirm));
        ASSERT_TRUE(offer->Read(&seen));
        for (int i = 0; i < 200 && !paired(offerer, joiner); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        EXPECT_TRUE(paired(offerer, joiner));
        // The offering workstation ends its side; the joiner, which only reads now, hears its
        // stream end normally, and so does the offering workstation.
        offer->WritesDone();
        EXPECT_FALSE(offer->Read(&seen));
        const auto offered = offer->Finish();
        EXPECT_TRUE(offered.ok()) << offered.error_code() << " " << offered.error_message();
        EXPECT_FALSE(join->Read(&event));
        const auto joined = join->Finish();
        EXPECT_TRUE(joined.ok()) << joined.error_code() << " " << joined.error_message();
    }
    // Whether `from` sees `to` offering to pair, as its sharing page would.
    bool offering(const Workstation& from, const Workstation& to) {
        auto context = as(from);
        auto rows = relay_->Directory(context.get(), v1::DirectoryRequest());
        v1::DirectoryEvent row;
        bool found = false;
        while (rows->Read(&row)) {
            found = found || (row.peer_id() == to.id && !row.window_id().empty());
        }
        rows->Finish();
        return found;
    }
    bool paired(const Workstation& from, const Workstation& to) {
        auto context = as(from);
        auto rows = relay_->Directory(context.get(), v1::DirectoryRequest());
        v1::DirectoryEvent row;
        bool found = false;
        while (rows->Read(&row)) {
            found = found || (row.peer_id() == to.id && row.paired());
        }
        rows->Finish();
        return found;
    }
    grpc::Status deliver(const Workstation& from, const Workstation& to, bool* stored) {
        v1::RelayDeliverRequest request;
        request.set_peer_id(to.id);
        request.mutable_deliver()->set_report_id("report-1");
        request.mutable_deliver()->set_handoff_number(1);
        request.mutable_deliver()->set_kind("handoff");
        request.mutable_deliver()->set_sealed("sealed");
        v1::DeliverResponse response;
        auto status = relay_->Deliver(as(from).get(), request, &response);
        *stored = response.stored();
        return status;
    }
    grpc::Status put(const Workstation& from, const Workstation& to, std::uint64_t announced,
                     std::size_t size) {
        auto context = as(from);
        v1::PutAudioResponse response;
        auto writer = relay_->PutAudio(context.get(), &response);
        std::size_t sent = 0;
        do {
            v1::PutAudioRequest message;
            message.set_peer_id(to.id);
            message.set_report_id("report-1");
            message.set_take_id("take-1");
            message.set_digest("digest");
            message.set_total_bytes(sent == 0 ? announced : 0);
            const auto n = std::min<std::size_t>(100'000, size - sent);
            message.set_sealed(std::string(n, 'x'));
            sent += n;
            if (!writer->Write(message)) {
                break;
            }
        } while (sent < size);
        writer->WritesDone();
        return writer->Finish();
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::unique_ptr<v1::Session::Stub> session_;
    std::unique_ptr<v1::Relay::Stub> relay_;
    std::string code_;
    Workstation a_, b_, c_;
};

TEST_F(RelayEndToEnd, WorkstationsPairHandOverReportsAndTakesAndUnpair) {
    pair(a_, b_);

    // B is away: the envelope waits, once.
    bool stored = false;
    ASSERT_TRUE(deliver(a_, b_, &stored).ok());
    EXPECT_TRUE(stored);
    ASSERT_TRUE(deliver(a_, b_, &stored).ok());
    EXPECT_FALSE(stored);

    // B attaches: the queued envelope comes first; C's forged answer is ignored, B's is taken.
    auto attach_context = as(b_);
    auto inbound = relay_->Attach(attach_context.get(), v1::AttachRequest());
    v1::InboundEvent event;
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_EQ(event.peer_id(), a_.id);
    v1::CompleteDeliveryResponse ok;
    v1::CompleteDeliveryRequest forged;
    forged.set_call_id(event.call_id());
    forged.set_refused("forged");
    EXPECT_TRUE(relay_->CompleteDelivery(as(c_).get(), forged, &ok).ok());
    v1::CompleteDeliveryRequest answer;
    answer.set_call_id(event.call_id());
    answer.set_stored(true);
    EXPECT_TRUE(relay_->CompleteDelivery(as(b_).get(), answer, &ok).ok());

    // Live: B answers A's delivery.
    auto live = std::async(std::launch::async, [&] {
        bool live_stored = false;
        auto status = deliver(a_, b_, &live_stored);
        return status.ok() && live_stored;
    });
    ASSERT_TRUE(inbound->Read(&event));
    answer.set_call_id(event.call_id());
    EXPECT_TRUE(relay_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    EXPECT_TRUE(live.get());

    // A take of 600,000 bytes arrives in three chunks; a bad upload leaves nothing.
    ASSERT_TRUE(put(a_, b_, 600'000, 600'000).ok());
    EXPECT_EQ(put(a_, b_, 1'000, 1'001).error_message(),
              "this upload carried more than it announced");
    EXPECT_EQ(put(a_, b_, 209'715'201, 1).error_message(),
              "that take is larger than this server will carry");
    v1::GetAudioRequest get;
    get.set_peer_id(a_.id);
    get.set_report_id("report-1");
    get.set_take_id("take-1");
    get.set_digest("digest");
    auto get_context = as(b_);
    auto chunks = relay_->GetAudio(get_context.get(), get);
    std::vector<std::size_t> sizes;
    v1::SealedChunk chunk;
    while (chunks->Read(&chunk)) {
        sizes.push_back(chunk.data().size());
    }
    ASSERT_TRUE(chunks->Finish().ok());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(data() / "relay")) {
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // Unpairing forgets the take and tells B.
    v1::RelayUnpairRequest unpair;
    unpair.set_peer_id(b_.id);
    v1::UnpairResponse unpaired;
    ASSERT_TRUE(relay_->Unpair(as(a_).get(), unpair, &unpaired).ok());
    ASSERT_TRUE(inbound->Read(&event));
    EXPECT_TRUE(event.has_unpaired());
    EXPECT_TRUE(std::filesystem::is_empty(data() / "relay"));
    EXPECT_FALSE(paired(a_, b_));
    attach_context->TryCancel();
}

}  // namespace
}  // namespace velmarin::e2e

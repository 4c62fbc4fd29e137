// Two paired workstations on a practice server, each with its own connection and address: the
// partner's network goes silent without a word (its route dropped: no FIN, no reset), and a thief
// holding the partner's older token attaches beside it. Every delivery is answered within the
// stated time, what could not reach the partner waits for it, and nothing goes to the thief.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "tests/e2e/practice_support.hpp"
#include "velmarin/v1/relay.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmarin::testing::wait_until;
using Steady = std::chrono::steady_clock;

// The sender reaches the server here, the partner there: dropping the partner's route leaves the
// sender's connection alone.
constexpr const char* kSenderSide = "fd00:0:0:ff::1";
constexpr const char* kPartnerSide = "fd00:0:0:ff::2";
// The time the server gives a silent peer, and what a loaded machine adds to it.
constexpr auto kSilentPeer = 5s;
constexpr auto kSlack = 2s;
constexpr auto kAtOnce = 1s;

bool in_own_namespace() {
    std::error_code failed;
    const auto own = fs::read_symlink("/proc/self/ns/net", failed);
    const auto parent =
        fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net", failed);
    return !failed && own != parent;
}

struct Workstation {
    std::string id;
    std::string secret;
    std::string token;
};

class RelayPartners : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_own_namespace()) {
            GTEST_SKIP() << "runs only in a network namespace of its own (testing/netns/in_netns)";
        }
        // The local table is looked up after the rules a test adds, so a rule can drop what goes
        // from one local address to another.
        for (const std::string& command :
             {std::string("ip -6 addr add ") + kSenderSide + "/128 dev lo nodad",
              std::string("ip -6 addr add ") + kPartnerSide + "/128 dev lo nodad",
              std::string("ip -6 rule add pref 100 table local"),
              std::string("ip -6 rule del pref 0")}) {
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        auto store = infra::open_store(data(), kDatabaseKey);
        ASSERT_TRUE(store) << to_string(store.error());
        infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
        ASSERT_TRUE(password.set("a long enough password"));
        auto deployment =
            infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        ASSERT_TRUE(deployment);
        code_ = (*deployment)->enrolment_code();
        store->reset();
        server_.emplace(
            std::vector<std::string>{"--data-dir", data().string(), "--admin", "", "--bind",
                                     "[::]:0", "--insecure-no-tls"},
            std::map<std::string, std::string>{
                {"VELMARIN_DB_KEY", kDatabaseKey}, {"HOME", data().string()}, {"NO_COLOR", "1"}},
            dir_.path() / "stderr.txt");
        const auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
        sender_channel_ = channel(kSenderSide);
        partner_channel_ = channel(kPartnerSide);
        session_ = v1::Session::NewStub(sender_channel_);
        relay_ = v1::Relay::NewStub(sender_channel_);
        partner_relay_ = v1::Relay::NewStub(partner_channel_);
        a_ = enrol("A");
        b_ = enrol("B");
        pair(a_, b_);
    }

    fs::path data() const { return dir_.path() / "data"; }
    // A channel of its own connection, to the server's address `side`.
    std::shared_ptr<grpc::Channel> channel(const std::string& side) const {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        // A stock client comes back soon after its connection was lost.
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
        return grpc::CreateCustomChannel("ipv6:[" + side + "]:" + std::to_string(port_),
                                         grpc::InsecureChannelCredentials(), arguments);
    }
    std::string sign_in(const Workstation& w) {
        grpc::ClientContext context;
        v1::AuthenticateRequest request;
        request.set_device_id(w.id);
        request.set_device_secret(w.secret);
        v1::AuthenticateResponse token;
        const auto status = session_->Authenticate(&context, request, &token);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return token.access_token();
    }
    Workstation enrol(const std::string& name) {
        grpc::ClientContext context;
        v1::EnrollRequest enroll;
        enroll.set_enrolment_code(code_);
        enroll.set_hwid("hw-" + name);
        enroll.set_device_name(name);
        v1::EnrollResponse enrolled;
        const auto status = session_->Enroll(&context, enroll, &enrolled);
        EXPECT_TRUE(status.ok()) << status.error_message();
        Workstation w{.id = enrolled.device_id(), .secret = enrolled.device_secret()};
        w.token = sign_in(w);
        return w;
    }
    static std::unique_ptr<grpc::ClientContext> with(const std::string& token,
                                                     std::chrono::seconds deadline = 30s) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token);
        context->set_deadline(std::chrono::system_clock::now() + deadline);
        return context;
    }
    // Whether `from` sees `to` offering to pair.
    bool offering(const Workstation& from, const Workstation& to) {
        auto context = with(from.token);
        auto rows = relay_->Directory(context.get(), v1::DirectoryRequest());
        v1::DirectoryEvent row;
        bool found = false;
        while (rows->Read(&row)) {
            found = found || (row.peer_id() == to.id && !row.window_id().empty());
        }
        (void)rows->Finish();
        return found;
    }
    // An offer and a join through the relay, as the two clients make one.
    void pair(const Workstation& offerer, const Workstation& joiner) {
        auto offer_context = with(offerer.token);
        auto offer = relay_->Offer(offer_context.get());
        v1::OfferRequest open;
        open.mutable_open()->set_window_id("7K3Q");
        open.mutable_open()->set_ttl_seconds(60);
        ASSERT_TRUE(offer->Write(open));
        ASSERT_TRUE(wait_until([&] { return offering(joiner, offerer); }));
        auto join_context = with(joiner.token);
        auto join = relay_->Join(join_context.get());
        v1::JoinRequest confirm;
        confirm.set_peer_id(offerer.id);
        confirm.mutable_step()->mutable_confirm();
        ASSERT_TRUE(join->Write(confirm));
        v1::OfferEvent seen;
        ASSERT_TRUE(offer->Read(&seen));
        v1::OfferRequest accepted;
        accepted.mutable_event()->mutable_accepted();
        ASSERT_TRUE(offer->Write(accepted));
        v1::PairEvent event;
        ASSERT_TRUE(join->Read(&event));
        ASSERT_TRUE(join->Write(confirm));
        ASSERT_TRUE(offer->Read(&seen));
        offer->WritesDone();
        (void)offer->Finish();
        (void)join->Finish();
    }
    std::pair<grpc::Status, bool> deliver(const std::string& report) {
        v1::RelayDeliverRequest request;
        request.set_peer_id(b_.id);
        request.mutable_deliver()->set_report_id(report);
        request.mutable_deliver()->set_handoff_number(1);
        request.mutable_deliver()->set_kind("handoff");
        request.mutable_deliver()->set_sealed(std::string(4096, 's'));
        v1::DeliverResponse response;
        auto status = relay_->Deliver(with(a_.token).get(), request, &response);
        return {status, response.stored()};
    }
    grpc::Status ping_partner() {
        v1::RelayPingRequest request;
        request.set_peer_id(b_.id);
        v1::PingResponse response;
        return relay_->Ping(with(a_.token).get(), request, &response);
    }
    void drop_partner(bool dropped) {
        const std::string command = std::string("ip -6 rule ") + (dropped ? "add" : "del") +
                                    " pref 10 from " + kPartnerSide + " blackhole";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
    std::string code_;
    std::shared_ptr<grpc::Channel> sender_channel_;
    std::shared_ptr<grpc::Channel> partner_channel_;
    std::unique_ptr<v1::Session::Stub> session_;
    std::unique_ptr<v1::Relay::Stub> relay_;
    std::unique_ptr<v1::Relay::Stub> partner_relay_;
    Workstation a_, b_;
};

// A stock client's attach on `stub` with `token`, attached again whenever it ends, answering
// every delivery "stored" and noting its report id; stopped and joined when destroyed.
class Attacher {
  public:
    Attacher(v1::Relay::Stub& stub, std::string token)
        : stub_(stub), token_(std::move(token)), thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  run_once(stop);
              }
          }) {}
    ~Attacher() {
        thread_.request_stop();
        {
            std::lock_guard lock(mutex_);
            if (context_) {
                context_->TryCancel();
            }
        }
        thread_.join();
    }
    std::set<std::string> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::vector<grpc::Status> endings() {
        std::lock_guard lock(mutex_);
        return endings_;
    }
    // Gives up the attach under way and attaches again, as a client does that finds its
    // connection was lost while it waited.
    void again() {
        std::lock_guard lock(mutex_);
        if (context_) {
            context_->TryCancel();
        }
    }

  private:
    void run_once(const std::stop_token& stop) {
        auto context = std::make_shared<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token_);
        {
            std::lock_guard lock(mutex_);
            if (stop.stop_requested()) {
                return;
            }
            context_ = context;
        }
        auto stream = stub_.Attach(context.get(), v1::AttachRequest());
        v1::InboundEvent event;
        while (stream->Read(&event)) {
            if (!event.has_deliver()) {
                continue;
            }
            v1::CompleteDeliveryRequest answer;
            answer.set_call_id(event.call_id());
            answer.set_stored(true);
            v1::CompleteDeliveryResponse ok;
            grpc::ClientContext complete;
            complete.AddMetadata("authorization", "Bearer " + token_);
            complete.set_deadline(std::chrono::system_clock::now() + 2s);
            if (stub_.CompleteDelivery(&complete, answer, &ok).ok()) {
                std::lock_guard lock(mutex_);
                taken_.insert(event.deliver().report_id());
            }
        }
        const auto ended = stream->Finish();
        {
            std::lock_guard lock(mutex_);
            endings_.push_back(ended);
            context_.reset();
        }
        // A stock client waits a moment before it attaches again.
        std::this_thread::sleep_for(100ms);
    }

    v1::Relay::Stub& stub_;
    const std::string token_;
    std::mutex mutex_;
    std::shared_ptr<grpc::ClientContext> context_;
    std::set<std::string> taken_;
    std::vector<grpc::Status> endings_;
    std::jthread thread_;
};

struct Delivered {
    std::string report;
    Steady::time_point sent;
    Steady::time_point answered;
    grpc::Status status;
    bool stored = false;
};

TEST_F(RelayPartners, APartnerWhoseNetworkGoesSilentIsSeenGoneWithinTheStatedTime) {
    Attacher partner(*partner_relay_, b_.token);
    ASSERT_TRUE(wait_until([&] { return ping_partner().ok(); }));
    const auto [before, before_stored] = deliver("before");
    ASSERT_TRUE(before.ok()) << before.error_message();

    drop_partner(true);
    // One at a time, then five a second: each is answered within the stated time; once the
    // partner is seen gone, at once and queued.
    std::vector<std::future<Delivered>> sent;
    const auto send = [&](std::string report) {
        sent.push_back(std::async(std::launch::async, [this, report = std::move(report)] {
            Delivered d{.report = report, .sent = Steady::now()};
            std::tie(d.status, d.stored) = deliver(report);
            d.answered = Steady::now();
            return d;
        }));
    };
    send("one-0");
    sent.back().wait();
    send("one-1");
    sent.back().wait();
    // The sender's other calls keep their places meanwhile.
    std::vector<grpc::Status> others;
    for (int i = 0; i < 40; ++i) {
        send("flood-" + std::to_string(i));
        if (i % 5 == 0) {
            others.push_back(ping_partner());
        }
        std::this_thread::sleep_for(200ms);
    }
    std::optional<Steady::time_point> seen_gone;
    std::vector<Delivered> answers;
    for (auto& future : sent) {
        answers.push_back(future.get());
    }
    for (const auto& d : answers) {
        SCOPED_TRACE(d.report);
        EXPECT_LE(d.answered - d.sent, kSilentPeer + kSlack);
        if (d.status.ok()) {
            EXPECT_TRUE(d.stored);
        } else {
            EXPECT_EQ(d.status.error_code(), grpc::StatusCode::UNAVAILABLE);
            EXPECT_EQ(d.status.error_message(),
                      "that workstation stopped answering part way through");
            seen_gone = std::max(seen_gone.value_or(d.answered), d.answered);
        }
    }
    ASSERT_TRUE(seen_gone) << "the delivery under way when the network went silent";
    for (const auto& d : answers) {
        if (d.sent > *seen_gone + kAtOnce) {
            EXPECT_TRUE(d.status.ok()) << d.report << ": " << d.status.error_message();
            EXPECT_LE(d.answered - d.sent, kAtOnce) << d.report;
        }
    }
    for (const auto& status : others) {
        EXPECT_NE(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
            << status.error_message();
    }
    EXPECT_EQ(ping_partner().error_message(), "that workstation is not connected");

    // Back on the network, the partner takes everything the sender was told was stored.
    drop_partner(false);
    partner.again();
    std::set<std::string> stored;
    for (const auto& d : answers) {
        if (d.status.ok()) {
            stored.insert(d.report);
        }
    }
    EXPECT_TRUE(wait_until([&] {
        const auto taken = partner.taken();
        return std::ranges::includes(taken, stored);
    })) << "stored "
        << stored.size() << ", the partner took " << partner.taken().size();
}

TEST_F(RelayPartners, AThiefsAttachWithAnOlderTokenNeverTakesTheOwnersReports) {
    // The thief holds the token the partner had; the partner has signed in since. A token ends at
    // a whole second, so the owner's is signed a second and a half later to end later.
    const std::string stolen = b_.token;
    std::this_thread::sleep_for(1500ms);
    const std::string own = sign_in(b_);
    Attacher owner(*partner_relay_, own);
    ASSERT_TRUE(wait_until([&] { return ping_partner().ok(); }));
    std::optional<Attacher> thief;
    thief.emplace(*relay_, stolen);

    std::set<std::string> stored;
    for (int i = 0; i < 20; ++i) {
        const auto report = "report-" + std::to_string(i);
        const auto [status, kept] = deliver(report);
        ASSERT_TRUE(status.ok()) << report << ": " << status.error_message();
        if (kept) {
            stored.insert(report);
        }
        if (i % 5 == 4) {
            // The thief attaches again and again.
            thief.reset();
            thief.emplace(*relay_, stolen);
        }
    }
    EXPECT_TRUE(wait_until([&] { return std::ranges::includes(owner.taken(), stored); }));
    EXPECT_TRUE(thief->taken().empty());
    ASSERT_TRUE(wait_until([&] { return !thief->endings().empty(); }));
    const auto endings = thief->endings();
    EXPECT_EQ(endings.front().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(endings.front().error_message(),
              "this workstation has signed in again since; only its newest sign-in may attach");
}

}  // namespace
}  // namespace velmarin::e2e

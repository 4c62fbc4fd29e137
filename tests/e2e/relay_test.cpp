// Three workstations of a practice enrol through Session with the enrolment code and hand
// reports, takes and pairings to each other through the built server's Relay service.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/sql.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/relay.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'c');
// What `put` sends in one message at most.
constexpr std::size_t kMessageBytes = 100'000;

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
        start();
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
        if (server_ && !server_->wait_exit(0ms)) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(30s), 0);
        }
    }
    std::filesystem::path data() const { return dir_.path() / "data"; }

    // Starts the server on the fixture's data directory, with `env` added to its environment.
    void start(std::map<std::string, std::string> env = {}) {
        env["VELMARIN_DB_KEY"] = kKey;
        env["NO_COLOR"] = "1";
        server_.reset();
        server_.emplace(std::vector<std::string>{"--data-dir", data().string(), "--insecure-no-tls",
                                                 "--admin", "", "--bind", "127.0.0.1:0"},
                        env, dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready);
        port_ = ready->port;
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                           grpc::InsecureChannelCredentials());
        session_ = v1::Session::NewStub(channel);
        relay_ = v1::Relay::NewStub(channel);
    }
    void stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(30s), 0);
        server_.reset();
    }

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
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return offering(joiner, offerer); },
                                                  velmarin::testing::kEventLimit, 25ms))
            << "the joiner never sees the offer";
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
        EXPECT_TRUE(velmarin::testing::wait_until([&] { return paired(offerer, joiner); },
                                                  velmarin::testing::kEventLimit, 25ms));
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
                     std::size_t size, char fill = 'x', v1::Relay::Stub* through = nullptr) {
        auto context = as(from);
        // A take of 200 MiB over TLS, beside a suite of tests on two processors, can take minutes.
        context->set_deadline(std::chrono::system_clock::now() + 10min);
        v1::PutAudioResponse response;
        auto writer =
            (through != nullptr ? through : relay_.get())->PutAudio(context.get(), &response);
        std::size_t sent = 0;
        do {
            v1::PutAudioRequest message;
            message.set_peer_id(to.id);
            message.set_report_id("report-1");
            message.set_take_id("take-1");
            message.set_digest("digest");
            message.set_total_bytes(sent == 0 ? announced : 0);
            const auto n = std::min<std::size_t>(kMessageBytes, size - sent);
            message.set_sealed(std::string(n, fill));
            sent += n;
            if (!writer->Write(message)) {
                break;
            }
        } while (sent < size);
        writer->WritesDone();
        return writer->Finish();
    }

    std::unique_ptr<grpc::ClientReader<v1::SealedChunk>> get(const Workstation& from,
                                                             const Workstation& to,
                                                             grpc::ClientContext& context) {
        context.AddMetadata("authorization", "Bearer " + to.token);
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        v1::GetAudioRequest request;
        request.set_peer_id(from.id);
        request.set_report_id("report-1");
        request.set_take_id("take-1");
        request.set_digest("digest");
        return relay_->GetAudio(&context, request);
    }
    // The take as fetched, and how the fetch ended.
    std::pair<std::string, grpc::Status> fetch(const Workstation& from, const Workstation& to) {
        grpc::ClientContext context;
        auto reader = get(from, to, context);
        std::string bytes;
        v1::SealedChunk chunk;
        while (reader->Read(&chunk)) {
            bytes += chunk.data();
        }
        return {bytes, reader->Finish()};
    }
    // The takes AudioHeld lists between the two, or how it failed.
    std::vector<std::string> held_between(const Workstation& from, const Workstation& other) {
        v1::AudioHeldRequest request;
        request.set_peer_id(other.id);
        auto context = as(from);
        auto takes = relay_->AudioHeld(context.get(), request);
        std::vector<std::string> listed;
        v1::HeldTake take;
        while (takes->Read(&take)) {
            listed.push_back(take.take_id());
        }
        const auto status = takes->Finish();
        EXPECT_TRUE(status.ok()) << status.error_message();
        return listed;
    }
    // The names in the directory of held audio.
    std::set<std::string> relay_files() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data() / "relay")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The files the held takes' rows name.
    std::set<std::string> row_files() {
        auto store = infra::open_store(data(), kKey);
        EXPECT_TRUE(store);
        std::set<std::string> names;
        if (!store) {
            return names;
        }
        auto ids = (*store)->run_blocking([](infra::sql::Connection& connection) {
            return connection.query_all("SELECT id FROM relay_audio", {},
                                        [](infra::sql::Row& row) { return row.integer(0); });
        });
        EXPECT_TRUE(ids);
        for (auto id : ids.value_or(std::vector<std::int64_t>{})) {
            names.insert(std::to_string(id) + ".bin");
        }
        return names;
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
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

// A sender refused its share of the queue for a partner that is away is answered at the gate, as
// soon as its next deliveries to that partner arrive, with the service's own sentence naming the
// partner, while a sender holding less is queued, and so is its own delivery to another partner
// away; once its partner has fetched what it sent, it is served again.
TEST_F(RelayEndToEnd, ASenderRefusedItsShareIsAnsweredAtTheGateUntilItsPartnerFetches) {
    stop();
    start({{"VELMARIN_TEST_ENVELOPE_QUEUE_MIB", "1"}});
    pair(a_, b_);
    pair(b_, c_);
    pair(a_, c_);
    int report = 0;
    const auto send_to = [&](const Workstation& from, const Workstation& to, std::size_t size) {
        v1::RelayDeliverRequest request;
        request.set_peer_id(to.id);
        request.mutable_deliver()->set_report_id("report-" + std::to_string(++report));
        request.mutable_deliver()->set_handoff_number(1);
        request.mutable_deliver()->set_kind("handoff");
        request.mutable_deliver()->set_sealed(std::string(size, 's'));
        v1::DeliverResponse response;
        return relay_->Deliver(as(from).get(), request, &response);
    };
    const auto send = [&](const Workstation& from, std::size_t size) {
        return send_to(from, b_, size);
    };
    grpc::Status refused;
    while ((refused = send(a_, 200'000)).ok()) {
        ASSERT_LT(report, 10);
    }
    ASSERT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(refused.error_message().find("(" + b_.id + ")"), std::string::npos)
        << refused.error_message();
    // Its next delivery, larger than the transport takes, is told the same: the gate answered
    // before the message came, where the transport would have refused its size.
    const auto again = send(a_, 5'000'000);
    EXPECT_EQ(again.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(again.error_message(), refused.error_message());
    // Its delivery to another partner away, whose queue holds nothing of its own, is queued at
    // once.
    const auto to_c = send_to(a_, c_, 10'000);
    EXPECT_TRUE(to_c.ok()) << to_c.error_message();
    const auto by_c = send(c_, 100'000);
    EXPECT_TRUE(by_c.ok()) << by_c.error_message() << ": a sender holding less is queued";

    // The partner comes back, takes what was queued, and goes away again.
    auto attach_context = as(b_);
    auto inbound = relay_->Attach(attach_context.get(), v1::AttachRequest());
    for (int taken = 0; taken < 4; ++taken) {
        v1::InboundEvent event;
        ASSERT_TRUE(inbound->Read(&event)) << taken;
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        ASSERT_TRUE(relay_->CompleteDelivery(as(b_).get(), answer, &ok).ok());
    }
    attach_context->TryCancel();
    inbound->Finish();
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            v1::RelayPingRequest ping;
            ping.set_peer_id(b_.id);
            v1::PingResponse pong;
            return !relay_->Ping(as(a_).get(), ping, &pong).ok();
        },
        velmarin::testing::kEventLimit, 25ms))
        << "the partner is away again";
    EXPECT_TRUE(velmarin::testing::wait_until([&] { return send(a_, 200'000).ok(); },
                                              velmarin::testing::kEventLimit, 500ms))
        << "the sender whose partner fetched is served again";
}

TEST_F(RelayEndToEnd, ATakeReplacedWhileItIsFetchedIsServedAsItWasWhenTheFetchBegan) {
    pair(a_, b_);
    constexpr std::size_t kFirst = 16 << 20;
    constexpr std::size_t kSecond = 24 << 20;
    ASSERT_TRUE(put(a_, b_, kFirst, kFirst, 'a').ok());
    grpc::ClientContext context;
    auto reader = get(a_, b_, context);
    v1::SealedChunk chunk;
    ASSERT_TRUE(reader->Read(&chunk));
    EXPECT_EQ(chunk.total_bytes(), kFirst);
    std::string bytes = chunk.data();
    // Sent again, longer, while the first copy is still being read.
    ASSERT_TRUE(put(a_, b_, kSecond, kSecond, 'b').ok());
    while (reader->Read(&chunk)) {
        bytes += chunk.data();
    }
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(bytes.size(), kFirst);
    EXPECT_EQ(bytes.find_first_not_of('a'), std::string::npos);

    auto [again, status] = fetch(a_, b_);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(again.size(), kSecond);
    EXPECT_EQ(again.find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(relay_files(), row_files());
    EXPECT_EQ(relay_files().size(), 1u);
}

// The server is killed at each step of keeping a take sent again; after the restart the rows and
// the files agree, and the take held is one of the two uploads, whole.
TEST_F(RelayEndToEnd, AKillWhileATakeIsKeptLeavesOneWholeTakeWithItsRowAndFile) {
    pair(a_, b_);
    constexpr std::size_t kEarlier = 300'000;
    constexpr std::size_t kLater = 500'000;
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        ASSERT_TRUE(put(a_, b_, kEarlier, kEarlier, 'a').ok());
        stop();
        start({{"VELMARIN_TEST_KILL_AT_KEEP_STEP", std::to_string(step)}});
        EXPECT_FALSE(put(a_, b_, kLater, kLater, 'b').ok());
        ASSERT_EQ(server_->wait_exit(30s), 128 + SIGKILL);
        start();

        EXPECT_EQ(relay_files(), row_files());
        auto [bytes, status] = fetch(a_, b_);
        ASSERT_TRUE(status.ok()) << status.error_message();
        const bool earlier = bytes == std::string(kEarlier, 'a');
        const bool later = bytes == std::string(kLater, 'b');
        EXPECT_TRUE(earlier || later) << bytes.size();
        // Until the row is kept the earlier take stands; after, the new one.
        EXPECT_EQ(later, step == 4);
    }
}

TEST_F(RelayEndToEnd, ARowWhoseFileIsGoneIsForgottenAtStart) {
    pair(a_, b_);
    ASSERT_TRUE(put(a_, b_, 1000, 1000).ok());
    stop();
    for (const auto& name : relay_files()) {
        std::filesystem::remove(data() / "relay" / name);
    }
    std::ofstream(data() / "relay" / "77.bin") << "no row names this";
    start();
    EXPECT_TRUE(relay_files().empty());
    EXPECT_TRUE(row_files().empty());
    EXPECT_NE(read_file(dir_.path() / "stderr.txt").find("a held take had lost its file"),
              std::string::npos);
    v1::AudioHeldRequest request;
    request.set_peer_id(a_.id);
    auto context = as(b_);
    auto takes = relay_->AudioHeld(context.get(), request);
    v1::HeldTake take;
    EXPECT_FALSE(takes->Read(&take));
    EXPECT_TRUE(takes->Finish().ok());
}

TEST_F(RelayEndToEnd, AnUploadThatGoesSilentIsEndedAndTheSameTakeGoesThroughAtOnce) {
    pair(a_, b_);
    stop();
    // Long enough that the take sent again below, 2,000 messages from a client on a loaded
    // machine, is not taken for a silent one.
    start({{"VELMARIN_TEST_RELAY_IDLE_SECONDS", "5"},
           {"VELMARIN_TEST_RELAY_SLOWEST_LINK", "1073741824"}});
    constexpr std::size_t kLargest = 209'715'200;
    auto context = as(a_);
    v1::PutAudioResponse response;
    auto writer = relay_->PutAudio(context.get(), &response);
    v1::PutAudioRequest first;
    first.set_peer_id(b_.id);
    first.set_report_id("report-1");
    first.set_take_id("take-1");
    first.set_digest("digest");
    first.set_total_bytes(kLargest);
    first.set_sealed(std::string(100'000, 'x'));
    ASSERT_TRUE(writer->Write(first));
    // Neither another message nor the end: the connection stays open, as a vanished client's can.
    const auto status = writer->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(status.error_message(), "no audio arrived for 5 s");

    // The status reaches the client as the server gives up; the upload file goes a moment later,
    // after the room it held.
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return relay_files().empty(); }))
        << "the silent upload's file is still there";
    const auto again = put(a_, b_, kLargest, kLargest);
    ASSERT_TRUE(again.ok()) << again.error_code() << " " << again.error_message();
    EXPECT_EQ(relay_files(), row_files());
    EXPECT_EQ(relay_files().size(), 1u) << "the silent upload's file is gone";
}

TEST_F(RelayEndToEnd, AKeptTakeCutShortWhileTheServerWasDownIsForgottenAndSentAgain) {
    pair(a_, b_);
    constexpr std::size_t kTake = 1 << 20;
    ASSERT_TRUE(put(a_, b_, kTake, kTake).ok());
    ASSERT_EQ(held_between(b_, a_), (std::vector<std::string>{"take-1"}));
    stop();
    // What a power cut may leave: the row committed, the file's end not on the disk.
    const auto files = relay_files();
    ASSERT_EQ(files.size(), 1u);
    const auto file = *files.begin();
    std::filesystem::resize_file(data() / "relay" / file, kTake / 2);
    start();

    EXPECT_TRUE(held_between(b_, a_).empty()) << "its sender would never send it again";
    EXPECT_TRUE(relay_files().empty());
    EXPECT_TRUE(row_files().empty());
    const auto console = read_file(dir_.path() / "stderr.txt");
    const auto warned = console.find("a held take's file was cut short and the take is forgotten");
    ASSERT_NE(warned, std::string::npos) << console;
    const auto line = console.substr(console.rfind('\n', warned) + 1,
                                     console.find('\n', warned) - console.rfind('\n', warned));
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("take=" + file.substr(0, file.find('.'))), std::string::npos) << line;

    ASSERT_TRUE(put(a_, b_, kTake, kTake).ok());
    auto [bytes, status] = fetch(a_, b_);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(bytes.size(), kTake);
}

// One workstation opens upload after upload of the largest take and sends next to nothing; the
// uploads past its share are refused in its own words, and another pair's take still goes
// through.
TEST_F(RelayEndToEnd, AWorkstationHoldingUploadsOpenLeavesRoomForAnotherPair) {
    pair(a_, b_);
    pair(c_, b_);
    constexpr int kUploads = 25;
    constexpr std::uint64_t kLargest = 209'715'200;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::future<grpc::Status>> uploads;
    std::atomic<int> ended = 0;
    for (int i = 0; i < kUploads; ++i) {
        contexts.push_back(as(a_));
        uploads.push_back(std::async(std::launch::async, [&, context = contexts.back().get(), i] {
            v1::PutAudioResponse response;
            auto writer = relay_->PutAudio(context, &response);
            v1::PutAudioRequest first;
            first.set_peer_id(b_.id);
            first.set_report_id("report-1");
            first.set_take_id("held-open-" + std::to_string(i));
            first.set_digest("digest");
            first.set_total_bytes(kLargest);
            first.set_sealed("x");
            writer->Write(first);
            auto status = writer->Finish();
            ++ended;
            return status;
        }));
    }
    // Five of the largest takes fill one workstation's share; the other twenty are refused.
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return ended == kUploads - 5; }))
        << ended << " uploads ended";

    for (int i = 0; i < 3; ++i) {
        const auto other = put(c_, b_, 1 << 20, 1 << 20);
        EXPECT_TRUE(other.ok()) << other.error_code() << " " << other.error_message();
    }
    EXPECT_EQ(ended, kUploads - 5) << "the uploads held open are still open";

    for (auto& context : contexts) {
        context->TryCancel();
    }
    int refused = 0;
    for (auto& upload : uploads) {
        const auto status = upload.get();
        if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
            EXPECT_EQ(status.error_message(),
                      "this workstation is already sending as much audio as this server takes "
                      "from one workstation at a time");
            ++refused;
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
        }
    }
    EXPECT_EQ(refused, kUploads - 5);
}

// Forwards connections to the server on loopback, the client's bytes at `rate` per second: a
// slow link. Bounded: it serves until it is destroyed.
class SlowLink {
  public:
    SlowLink(int server_port, std::size_t rate) : server_port_(server_port), rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener for the slow link";
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                const int server = connect_server();
                std::lock_guard lock(mutex_);
                sockets_.push_back(client);
                sockets_.push_back(server);
                pumps_.emplace_back([this, client, server](std::stop_token stop) {
                    pump(client, server, rate_, stop);
                });
                pumps_.emplace_back(
                    [client, server](std::stop_token stop) { pump(server, client, 0, stop); });
            }
        });
    }
    ~SlowLink() {
        accepting_.request_stop();
        ::shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& pump : pumps_) {
                pump.request_stop();
            }
            for (int socket : sockets_) {
                ::shutdown(socket, SHUT_RDWR);
            }
        }
        pumps_.clear();
        for (int socket : sockets_) {
            ::close(socket);
        }
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int connect_server() const {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "the slow link could not reach the server";
        }
        return server;
    }
    // Copies `from` to `to`; with a rate, a tenth of a second's worth every tenth of a second.
    static void pump(int from, int to, std::size_t rate, std::stop_token stop) {
        std::vector<char> buffer(rate > 0 ? std::max<std::size_t>(rate / 10, 1) : 65536);
        while (!stop.stop_requested()) {
            const auto got = ::read(from, buffer.data(), buffer.size());
            if (got <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (ssize_t sent = 0; sent < got;) {
                const auto n =
                    ::write(to, buffer.data() + sent, static_cast<std::size_t>(got - sent));
                if (n <= 0) {
                    return;
                }
                sent += n;
            }
            if (rate > 0) {
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    int server_port_;
    std::size_t rate_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::jthread> pumps_;
    std::jthread accepting_;
};

TEST_F(RelayEndToEnd, AnUploadOverASlowLinkFinishes) {
    pair(a_, b_);
    stop();
    // An idle limit of one second, and the real slowest link, 16 KiB/s, which gives the second
    // message six seconds more: each of the take's two messages takes about two and a half
    // seconds to cross a link of 40 KB/s, and counts only once it is whole.
    start({{"VELMARIN_TEST_RELAY_IDLE_SECONDS", "1"}});
    SlowLink link(port_, 40'000);
    auto slow = v1::Relay::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(link.port()),
                                                       grpc::InsecureChannelCredentials()));
    constexpr std::size_t kTake = 2 * kMessageBytes;
    const auto status = put(a_, b_, kTake, kTake, 's', slow.get());
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    auto [bytes, fetched] = fetch(a_, b_);
    ASSERT_TRUE(fetched.ok()) << fetched.error_message();
    EXPECT_EQ(bytes, std::string(kTake, 's'));
}

// A workstation back after the server restarted sends the takes it held on to at once, from
// several threads on its one channel: the server may slow the burst, but the channel stays, and
// the next call on it is served.
TEST_F(RelayEndToEnd, UploadsInALoopRightAfterARestartKeepTheirChannel) {
    pair(a_, b_);
    stop();
    start();
    constexpr int kThreads = 8;
    constexpr int kTakesEach = 100;
    constexpr std::size_t kTake = 20'000;
    const auto take_id = [](int thread, int take) {
        return "held-" + std::to_string(thread) + "-" + std::to_string(take);
    };
    std::mutex mutex;
    std::vector<std::string> failures;
    {
        std::vector<std::jthread> uploads;
        for (int thread = 0; thread < kThreads; ++thread) {
            uploads.emplace_back([&, thread] {
                for (int take = 0; take < kTakesEach; ++take) {
                    auto context = as(a_);
                    v1::PutAudioResponse response;
                    auto writer = relay_->PutAudio(context.get(), &response);
                    v1::PutAudioRequest message;
                    message.set_peer_id(b_.id);
                    message.set_report_id("report-1");
                    message.set_take_id(take_id(thread, take));
                    message.set_digest("digest");
                    message.set_total_bytes(kTake);
                    message.set_sealed(std::string(kTake, 'h'));
                    writer->Write(message);
                    writer->WritesDone();
                    const auto status = writer->Finish();
                    if (!status.ok()) {
                        std::lock_guard lock(mutex);
                        failures.push_back(std::to_string(status.error_code()) + " " +
                                           status.error_message());
                    }
                }
            });
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " uploads failed, the first: " << failures.front();

    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + b_.token);
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::GetAudioRequest request;
    request.set_peer_id(a_.id);
    request.set_report_id("report-1");
    request.set_take_id(take_id(kThreads - 1, kTakesEach - 1));
    request.set_digest("digest");
    auto reader = relay_->GetAudio(&context, request);
    std::string bytes;
    v1::SealedChunk chunk;
    while (reader->Read(&chunk)) {
        bytes += chunk.data();
    }
    const auto fetched = reader->Finish();
    EXPECT_TRUE(fetched.ok()) << fetched.error_code() << " " << fetched.error_message();
    EXPECT_EQ(bytes.size(), kTake);
    EXPECT_EQ(read_file(dir_.path() / "stderr.txt").find("closed for flooding the server"),
              std::string::npos);
}

// A workstation that shuts down, sleeps or loses the network leaves its Attach: its partner's
// deliveries are each answered within a second of its leaving, whatever the round; what the
// sender was told was stored reaches the workstation at its next Attach, and what it sends while
// the workstation is attached again is taken by the new Attach.
TEST_F(RelayEndToEnd, APartnerThatLeavesAndComesBackHasEveryDeliveryAnsweredAtOnce) {
    pair(a_, b_);
    constexpr auto kAtOnce = 1s;
    const auto send = [&](const std::string& report) {
        return std::async(std::launch::async, [this, report] {
            v1::RelayDeliverRequest request;
            request.set_peer_id(b_.id);
            request.mutable_deliver()->set_report_id(report);
            request.mutable_deliver()->set_handoff_number(1);
            request.mutable_deliver()->set_kind("handoff");
            request.mutable_deliver()->set_sealed(std::string(4096, 's'));
            v1::DeliverResponse response;
            auto status = relay_->Deliver(as(a_).get(), request, &response);
            return std::pair(status, response.stored());
        });
    };
    // B on a connection of its own, as a workstation that comes and goes.
    struct Attached {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<v1::Relay::Stub> stub;
        std::unique_ptr<grpc::ClientContext> context;
        std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> stream;
    };
    const auto attach = [&] {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        Attached b{.channel =
                       grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                                 grpc::InsecureChannelCredentials(), arguments)};
        b.stub = v1::Relay::NewStub(b.channel);
        b.context = as(b_);
        b.stream = b.stub->Attach(b.context.get(), v1::AttachRequest());
        return b;
    };
    const auto complete = [&](const v1::InboundEvent& event) {
        v1::CompleteDeliveryRequest answer;
        answer.set_call_id(event.call_id());
        answer.set_stored(true);
        v1::CompleteDeliveryResponse ok;
        return relay_->CompleteDelivery(as(b_).get(), answer, &ok).ok();
    };
    const auto present = [&] {
        v1::RelayPingRequest ping;
        ping.set_peer_id(b_.id);
        v1::PingResponse response;
        return relay_->Ping(as(a_).get(), ping, &response).ok();
    };
    std::set<std::string> stored_away;
    auto b = attach();
    for (const auto gap : {0ms, 500ms, 2000ms, 5000ms}) {
        const auto round = "round " + std::to_string(gap.count()) + " ms: ";
        ASSERT_TRUE(velmarin::testing::wait_until(present)) << round;
        // One delivery taken and answered, one that goes out and is never answered.
        auto live = send(round + "live");
        v1::InboundEvent event;
        ASSERT_TRUE(b.stream->Read(&event)) << round;
        EXPECT_EQ(event.deliver().report_id(), round + "live");
        ASSERT_TRUE(complete(event));
        EXPECT_TRUE(live.get().first.ok()) << round;
        auto held = send(round + "held");
        ASSERT_TRUE(b.stream->Read(&event)) << round;
        auto at_leaving = send(round + "at leaving");

        b.context->TryCancel();
        (void)b.stream->Finish();
        b = Attached{};
        const auto left = std::chrono::steady_clock::now();
        // Once the server has seen it leave, a delivery is queued; one it wrote to the stream
        // before it saw the cancel is answered as "at leaving" is.
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return !present(); })) << round;
        auto away = send(round + "away");
        ASSERT_EQ(held.wait_for(kAtOnce), std::future_status::ready) << round;
        const auto [held_status, held_stored] = held.get();
        EXPECT_EQ(held_status.error_code(), grpc::StatusCode::UNAVAILABLE) << round;
        EXPECT_EQ(held_status.error_message(),
                  "that workstation stopped answering part way through");
        // Whether it went out before the end is a race; either way it is answered now, and
        // stored only when it never reached the workstation.
        ASSERT_EQ(at_leaving.wait_for(kAtOnce), std::future_status::ready) << round;
        const auto [at_status, at_stored] = at_leaving.get();
        if (at_status.ok()) {
            EXPECT_TRUE(at_stored) << round;
            stored_away.insert(round + "at leaving");
        } else {
            EXPECT_EQ(at_status.error_message(),
                      "that workstation stopped answering part way through");
        }
        ASSERT_EQ(away.wait_for(kAtOnce), std::future_status::ready) << round;
        const auto [away_status, away_stored] = away.get();
        ASSERT_TRUE(away_status.ok()) << round << away_status.error_message();
        EXPECT_TRUE(away_stored) << round;
        stored_away.insert(round + "away");

        std::this_thread::sleep_until(left + gap);
        b = attach();
        while (!stored_away.empty()) {
            ASSERT_TRUE(b.stream->Read(&event)) << round;
            EXPECT_EQ(stored_away.erase(event.deliver().report_id()), 1u)
                << round << event.deliver().report_id();
            ASSERT_TRUE(complete(event));
        }
        auto back = send(round + "back");
        ASSERT_TRUE(b.stream->Read(&event)) << round;
        EXPECT_EQ(event.deliver().report_id(), round + "back");
        ASSERT_TRUE(complete(event));
        EXPECT_TRUE(back.get().first.ok()) << round;
    }
    b.context->TryCancel();
}

}  // namespace
}  // namespace velmarin::e2e

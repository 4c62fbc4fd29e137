/*
 * Runs the real server binary and checks it through what a client or a starting process can see:
 * gRPC replies, the readiness line, the exit status, stderr and the log files. Most tests use a
 * fixture whose start() launches the server, waits for the readiness line and opens a channel to
 * the port announced there; anything a test wants to prepare, such as a descriptor limit or a log
 * directory, must be in place before that call. The later tests start processes directly, because
 * those runs end before serving or need two servers at once. Log and stderr text is matched by
 * substring, so the server's message wording is part of what is tested.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "raw_h2.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "e2e-sidecar-token";

// A sidecar started the way a workstation starts it, ready to be called.
class Sidecar : public ::testing::Test {
  protected:
    // The defaults give the server the token that with_token sends. Passing env replaces that
    // default map as a whole, so a test that supplies its own must include the token if it wants
    // one.
    void start(std::vector<std::string> extra = {},
               std::map<std::string, std::string> env = {{"VELMARIN_SIDECAR_TOKEN", kToken}},
               std::optional<std::filesystem::path> data = std::nullopt) {
        std::vector<std::string> arguments{"--sidecar", "--data-dir",
                                           data.value_or(data_dir()).string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Set whatever the test passed, since colour codes in the output would split the
        // substrings looked for in stderr.
        env["NO_COLOR"] = "1";
        // open_files_ is read here, so a change made after start() has no effect on the running
        // server.
        server_.emplace(arguments, env, dir_.path() / "stderr.txt", open_files_);
        // No port is chosen by the fixture, so nothing can connect until this line tells which one
        // the server got.
        auto line = server_->read_line(30s);
        ASSERT_TRUE(line) << stderr_text();
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        EXPECT_NE(ready->port, 0);
        // This also holds when open_files_ is set: the shell that applies the limit replaces
        // itself with the server and keeps its pid.
        EXPECT_EQ(ready->pid, server_->pid());
        port_ = ready->port;
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::string stderr_text() const { return read_file(dir_.path() / "stderr.txt"); }
    // Joins the files in directory order, which is unspecified, so tests may look for a line but
    // not for the order of lines from different files. Throws if the log directory does not exist.
    std::string log_text() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs")) {
            all += read_file(entry.path());
        }
        return all;
    }

    static void with_token(grpc::ClientContext& context, const std::string& token = kToken) {
        context.AddMetadata("authorization", "Bearer " + token);
    }

    // Waits up to `timeout` for the log to hold `text`.
    bool log_shows(const std::string& text, std::chrono::milliseconds timeout) const {
        // Each try, 50 ms apart, reads the whole log again, so a line written before the call
        // counts too.
        return velmarin::testing::wait_until(
            [&] { return log_text().find(text) != std::string::npos; }, timeout, 50ms);
    }

    // Sends no token, so it can probe the server whatever credentials a test has set up. The
    // deadline turns a server that never answers into DEADLINE_EXCEEDED instead of a hung test.
    grpc::Status health_check(const std::shared_ptr<grpc::Channel>& channel,
                              std::chrono::seconds timeout) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        grpc::health::v1::HealthCheckRequest request;
        grpc::health::v1::HealthCheckResponse response;
        return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
    }

    // Declared before server_ and so destroyed after it: the server is killed and reaped before
    // its data directory is removed.
    TempDir dir_;
    std::optional<unsigned> open_files_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
    std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Sidecar, AnnouncesItselfOnceAndLogsToItsDataDirectory) {
    // A log directory left more open than it should be is closed up again.
    std::filesystem::create_directories(data_dir() / "logs");
    std::filesystem::permissions(data_dir() / "logs", std::filesystem::perms(0755));
    start();
    auto stub = grpc::health::v1::Health::NewStub(channel_);
    grpc::ClientContext context;
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    ASSERT_TRUE(stub->Check(&context, request, &response).ok());

    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(velmarin::testing::kEventLimit), 0);
    // The process has ended, so this normally returns at end of file without using up the second.
    // Anything that arrived together with the readiness line is still in the buffer and would show
    // here.
    EXPECT_EQ(server_->read_rest(1s), "") << "stdout carries the readiness line alone";
    auto logs = log_text();
    EXPECT_THAT(logs, HasSubstr("INFO velmarin_server: serving addr=127.0.0.1:" +
                                std::to_string(port_) + " mode=Sidecar\n"));
    EXPECT_THAT(logs, HasSubstr("INFO velmarin_server: terminated\n"));
    auto logs_mode = std::filesystem::status(data_dir() / "logs").permissions();
    // owner_all is mode 0700, so the group and other bits of the 0755 set above must be gone.
    EXPECT_EQ(logs_mode, std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "server.db"));
}

TEST_F(Sidecar, WithoutALogDirectoryTheConsoleIsTheOnlyCopy) {
    // An ordinary file stands where a parent directory is needed, so creating the log directory
    // fails whatever rights the test runs with; removed permissions would not stop root.
    auto blocked = dir_.path() / "a-file";
    std::ofstream(blocked).close();
    start({}, {{"VELMARIN_SIDECAR_TOKEN", kToken}}, blocked / "data");
    // Read straight after the readiness line, so the warning has to be written before the server
    // announces itself.
    auto text = stderr_text();
    EXPECT_THAT(text, HasSubstr(" WARN velmarin_server::logging: no log file; the console is the "
                                "only copy path=" +
                                (blocked / "data" / "logs").string() + " error="));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("logging here as well as to the console")));
    server_->signal(SIGINT);
    EXPECT_EQ(server_->wait_exit(velmarin::testing::kEventLimit), 0);
    // stderr is read afresh, because this line appears only with the stop. SIGINT is logged as
    // "interrupted", where the SIGTERM in the test above gives "terminated".
    EXPECT_THAT(stderr_text(), HasSubstr("INFO velmarin_server: interrupted\n"));
}

TEST_F(Sidecar, HealthAnswersServingForTheServerAndItsTwoServices) {
    start();
    auto stub = grpc::health::v1::Health::NewStub(channel_);
    for (const char* name : {"", "velmarin.v1.Catalog", "velmarin.v1.Transcription"}) {
        grpc::ClientContext context;
        grpc::health::v1::HealthCheckRequest request;
        request.set_service(name);
        grpc::health::v1::HealthCheckResponse response;
        ASSERT_TRUE(stub->Check(&context, request, &response).ok()) << name;
        EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING) << name;
    }
    // A ClientContext serves one call only, so this call needs its own.
    grpc::ClientContext context;
    grpc::health::v1::HealthCheckRequest request;
    request.set_service("velmarin.v1.Relay");
    grpc::health::v1::HealthCheckResponse response;
    // Relay is among the services reflection lists, yet the health service does not know it:
    // health covers just the names checked above.
    EXPECT_EQ(stub->Check(&context, request, &response).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(Sidecar, ReflectionListsTheSchemasServices) {
    start();
    auto stub = grpc::reflection::v1::ServerReflection::NewStub(channel_);
    grpc::ClientContext context;
    auto stream = stub->ServerReflectionInfo(&context);
    grpc::reflection::v1::ServerReflectionRequest request;
    // Setting this field is what makes the request a listing rather than one of the other
    // reflection queries.
    request.set_list_services("");
    ASSERT_TRUE(stream->Write(request));
    // Ends the client's side of the stream, without which the server would keep it open and Finish
    // would not return.
    stream->WritesDone();
    grpc::reflection::v1::ServerReflectionResponse response;
    ASSERT_TRUE(stream->Read(&response));
    std::set<std::string> names;
    for (const auto& service : response.list_services_response().service()) {
        names.insert(service.name());
    }
    for (const char* expected :
         {"velmarin.v1.Transcription", "velmarin.v1.Formatting", "velmarin.v1.Catalog",
          "velmarin.v1.FormattingCompat", "velmarin.v1.Session", "velmarin.v1.Pairing",
          "velmarin.v1.Handoff", "velmarin.v1.Peering", "velmarin.v1.Relay",
          "grpc.reflection.v1.ServerReflection"}) {
        // Checks for presence only, so a further service in the listing does not fail the test.
        EXPECT_TRUE(names.contains(expected)) << expected;
    }
    EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(Sidecar, GuardedCallsNeedTheTokenItWasGiven) {
    start();
    auto stub = v1::Catalog::NewStub(channel_);
    struct Case {
        std::optional<std::string> authorization;
        grpc::StatusCode code;
        std::string message;
    };
    // The scheme is case-sensitive: "bearer" with the right token gets the same answer as no
    // header at all, while "Bearer" with a wrong token gets a message of its own. The last row
    // shows that extra spaces around the token are ignored.
    const Case cases[] = {
        {std::nullopt, grpc::StatusCode::UNAUTHENTICATED, "this call needs an access token"},
        {"bearer " + std::string(kToken), grpc::StatusCode::UNAUTHENTICATED,
         "this call needs an access token"},
        {"Bearer wrong", grpc::StatusCode::UNAUTHENTICATED, "the access token was not accepted"},
        {"Bearer   " + std::string(kToken) + "  ", grpc::StatusCode::OK, ""},
    };
    for (const auto& c : cases) {
        grpc::ClientContext context;
        if (c.authorization) {
            context.AddMetadata("authorization", *c.authorization);
        }
        v1::ListModelsResponse response;
        auto status = stub->ListModels(&context, v1::ListModelsRequest(), &response);
        EXPECT_EQ(status.error_code(), c.code) << c.authorization.value_or("(none)");
        EXPECT_EQ(status.error_message(), c.message);
    }
}

TEST_F(Sidecar, WithoutATokenItServesAndRefusesEveryGuardedCall) {
    // The explicit empty map replaces the default token. ServerProcess also drops the caller's own
    // VELMARIN_ variables, so the server truly starts without one.
    start({}, {});
    EXPECT_THAT(stderr_text(),
                HasSubstr("ERROR velmarin_server: VELMARIN_SIDECAR_TOKEN was not set; this server "
                          "will refuse every request"));
    auto stub = v1::Catalog::NewStub(channel_);
    grpc::ClientContext context;
    with_token(context, "");
    v1::ListModelsResponse response;
    auto status = stub->ListModels(&context, v1::ListModelsRequest(), &response);
    // The call carries an authorization header, so the refusal is "not accepted" rather than
    // "needs an access token".
    EXPECT_EQ(status.error_message(), "the access token was not accepted");
}

TEST_F(Sidecar, ShutdownFromItsOwnerStopsItCleanly) {
    start();
    auto stub = v1::Session::NewStub(channel_);
    {
        grpc::ClientContext context;
        v1::ShutdownResponse response;
        auto status = stub->Shutdown(&context, v1::ShutdownRequest(), &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        // A call after the refused one is still served: no stop began.
        EXPECT_TRUE(health_check(channel_, 30s).ok());
        // A zero timeout asks whether the process has ended without waiting; an empty result means
        // it still runs.
        EXPECT_FALSE(server_->wait_exit(0ms));
    }
    grpc::ClientContext context;
    with_token(context);
    v1::ShutdownRequest request;
    request.set_drain_ms(0);
    v1::ShutdownResponse response;
    ASSERT_TRUE(stub->Shutdown(&context, request, &response).ok());
    EXPECT_TRUE(response.accepted());
    EXPECT_EQ(server_->wait_exit(velmarin::testing::kEventLimit), 0);
    auto logs = log_text();
    // The request asked for 0 ms and the log reports 1 ms: a zero drain is raised to the smallest
    // window.
    EXPECT_THAT(logs, HasSubstr("INFO velmarin_grpc::session: shutdown requested by the client "
                                "that started us drain=1ms\n"));
    EXPECT_THAT(logs, HasSubstr("INFO velmarin_server: asked to stop\n"));
}

TEST_F(Sidecar, ACallStillOpenAfterTheDrainWindowIsCutOff) {
    start();
    // A reflection stream stays open until its client finishes writing.
    auto reflection = grpc::reflection::v1::ServerReflection::NewStub(channel_);
    grpc::ClientContext open_context;
    auto open_stream = reflection->ServerReflectionInfo(&open_context);
    grpc::reflection::v1::ServerReflectionRequest list;
    list.set_list_services("");
    ASSERT_TRUE(open_stream->Write(list));
    grpc::reflection::v1::ServerReflectionResponse listed;
    // Reading a reply proves that the server has taken up the call. A Write alone may succeed
    // while the request is still on its way, and the stop could then begin with no call open.
    ASSERT_TRUE(open_stream->Read(&listed));

    auto session = v1::Session::NewStub(channel_);
    grpc::ClientContext context;
    with_token(context);
    v1::ShutdownRequest request;
    // The Shutdown call itself must be answered within the window, however loaded the machine.
    request.set_drain_ms(5000);
    v1::ShutdownResponse response;
    ASSERT_TRUE(session->Shutdown(&context, request, &response).ok());
    // The limit must exceed the 5 s window, since the open stream holds the server for all of it.
    EXPECT_EQ(server_->wait_exit(60s), 0);
    // WritesDone was never called, so the stream could end only by being cut off, which the client
    // sees as an error status.
    EXPECT_FALSE(open_stream->Finish().ok());
    EXPECT_THAT(log_text(), HasSubstr(" WARN velmarin_server: connections were still open; "
                                      "stopping anyway window=5s\n"));
}

// Once a stop has begun the calls in progress get the window, and no new call starts.
TEST_F(Sidecar, NoNewCallStartsOnceAStopHasBegun) {
    start();
    auto reflection = grpc::reflection::v1::ServerReflection::NewStub(channel_);
    grpc::ClientContext open_context;
    auto open_stream = reflection->ServerReflectionInfo(&open_context);
    grpc::reflection::v1::ServerReflectionRequest list;
    list.set_list_services("");
    ASSERT_TRUE(open_stream->Write(list));
    grpc::reflection::v1::ServerReflectionResponse listed;
    // The reply makes sure this call is in progress before the stop begins; otherwise it could
    // itself be refused as a new one.
    ASSERT_TRUE(open_stream->Read(&listed));

    grpc::ClientContext context;
    with_token(context);
    v1::ShutdownRequest request;
    // Long enough for the steps below to run inside the window, so that the stop ends because the
    // last call finished and not because time ran out.
    request.set_drain_ms(60'000);
    v1::ShutdownResponse response;
    ASSERT_TRUE(v1::Session::NewStub(channel_)->Shutdown(&context, request, &response).ok());
    // The log line marks the start of the stop: from then on a new call is refused at once.
    ASSERT_TRUE(log_shows("INFO velmarin_server: asked to stop\n", 60s));

    // Refused, not left unanswered until its deadline.
    const auto refused = health_check(channel_, 30s);
    EXPECT_FALSE(refused.ok());
    // A refusal must arrive as an answer of its own; a server that merely stopped responding would
    // also give a failed status, but this one.
    EXPECT_NE(refused.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << refused.error_message();
    EXPECT_FALSE(server_->wait_exit(0ms)) << "the open call holds the stop";

    // The call in progress still finishes, and with it the stop.
    ASSERT_TRUE(open_stream->Write(list));
    // A second listing on the same stream shows that a call in progress still works in both
    // directions during the window.
    EXPECT_TRUE(open_stream->Read(&listed));
    open_stream->WritesDone();
    EXPECT_TRUE(open_stream->Finish().ok());
    EXPECT_EQ(server_->wait_exit(60s), 0);
    // The warning is logged when the window runs out, so its absence shows that the stop ended
    // with the last call.
    EXPECT_THAT(log_text(), Not(HasSubstr("connections were still open")));
}

// Counts the entries of /proc/<pid>/fd, one for each open descriptor. The count is a snapshot, so
// callers compare two of them or poll.
std::size_t open_descriptors(pid_t pid) {
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    return std::size_t(std::distance(std::filesystem::directory_iterator(fds),
                                     std::filesystem::directory_iterator()));
}

// Out of descriptors, the listener waits and takes connections again once some are free.
TEST_F(Sidecar, AListenerOutOfDescriptorsTakesConnectionsAgainOnceSomeAreFree) {
    // Well below the 300 connections opened later, and set before start() because the limit is
    // applied at launch.
    open_files_ = 96;
    start();
    const auto first = health_check(channel_, 30s);
    ASSERT_TRUE(first.ok()) << first.error_code() << " " << first.error_message() << stderr_text();
    // The server tears one connection down before it runs out: the first teardown is where an
    // UndefinedBehaviorSanitizer build checks the types involved, a check that needs a free
    // descriptor of its own and reports a valid object as broken without one.
    const auto held = open_descriptors(server_->pid());
    // The stub inside health_check is already gone, so this drops the test's last reference to the
    // channel and lets its connection close.
    channel_.reset();
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] { return open_descriptors(server_->pid()) < held; }, 60s, 50ms))
        << "the connection stays open";

    std::vector<int> sockets;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 300; ++i) {
        // Non-blocking, so connect returns at once even when the server has stopped accepting; a
        // blocking one could stall the loop before all 300 are open. The test process needs room
        // for these descriptors too, hence the check on each.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets.push_back(fd);
    }
    // The sockets must still be open here, since closing them is what frees the server's
    // descriptors.
    EXPECT_TRUE(log_shows("out of file descriptors", 60s)) << stderr_text();
    for (int fd : sockets) {
        ::close(fd);
    }

    // A new channel has to make a new connection, which is the very thing the listener must accept
    // again.
    auto fresh = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials());
    const auto again = health_check(fresh, 60s);
    EXPECT_TRUE(again.ok()) << again.error_code() << " " << again.error_message() << stderr_text();
    EXPECT_TRUE(log_shows("taking new connections again", 30s)) << stderr_text();
}

// A program on the sidecar's machine opening and resetting token-free health checks on 32
// connections, each reopened as soon as it is closed, spends every new connection its address may
// open. The owner's client starting afresh meanwhile (as after a restart of the workstation) has
// every call answered (a loaded machine may take a while, the deadlines are generous): its client
// sends the first request of its new connection once the gate has sent that connection SETTINGS,
// and the token the request carries lets the connection in past the address's rate.
TEST_F(Sidecar, AnOwnerStartingAfreshIsServedBesideLocalConnectionsReopenedAsFastAsTheyClose) {
    start();
    // Drops the fixture's channel, so the owner below gets in on a connection made during the
    // flood and not on one opened before it.
    channel_.reset();
    // Builds a new context for each call, with the token and a 10 s deadline, so a starved call
    // counts as a failure instead of blocking the loop.
    const auto list_models = [&](v1::Catalog::Stub& on) {
        grpc::ClientContext context;
        with_token(context);
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        v1::ListModelsResponse response;
        return on.ListModels(&context, v1::ListModelsRequest(), &response);
    };

    // Read by all 32 threads and so atomic; declared before them so that it outlives them.
    std::atomic<bool> done{false};
    std::vector<std::jthread> flood;
    for (int i = 0; i < 32; ++i) {
        flood.emplace_back([&] {
            using velmarin::testing::RawH2;
            while (!done) {
                try {
                    // The one-second limits bring a blocked thread back to where it checks done.
                    RawH2 connection(port_, RawH2::Options{.tls = false,
                                                           .source = "127.0.0.1",
                                                           .connect_limit = 1000ms,
                                                           .send_limit = 1000ms});
                    // Client streams in HTTP/2 have odd, rising ids, so this runs 1, 3, 5 up to
                    // 39999: at most 20,000 requests on one connection before the outer loop opens
                    // the next.
                    for (std::uint32_t stream = 1; !done && stream < 2 * 20'000; stream += 2) {
                        // Each request is reset in the same send that opens it, so the streams
                        // never pile up as open calls. A failed send means this connection is
                        // finished, and the outer loop replaces it.
                        if (!connection.send(
                                RawH2::headers(stream, "/grpc.health.v1.Health/Check", true) +
                                RawH2::rst_stream(stream))) {
                            break;
                        }
                    }
                } catch (const std::runtime_error&) {
                }
            }
        });
    }
    // Holds the owner back until the server has begun closing connections, so its calls really
    // meet the flood.
    ASSERT_TRUE(log_shows("closed for flooding", velmarin::testing::kEventLimit));

    auto owner = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials());
    auto owner_stub = v1::Catalog::NewStub(owner);
    int calls = 0;
    int failed = 0;
    std::string failure;
    // Keeps going after a failure, so the final message can give the total; failure holds the text
    // of the last one.
    const auto note = [&](const grpc::Status& status) {
        ++calls;
        if (!status.ok()) {
            ++failed;
            failure = status.error_message();
        }
    };
    for (const auto until = std::chrono::steady_clock::now() + 6s;
         std::chrono::steady_clock::now() < until;) {
        note(list_models(*owner_stub));
        // Carries no token of its own, but travels on the channel that the guarded call before it
        // has used.
        note(health_check(owner, 10s));
    }
    done = true;
    // Printed on success as well, since a run with very few calls would otherwise pass unnoticed.
    std::printf("the owner's calls: %d, failed %d\n", calls, failed);
    EXPECT_EQ(failed, 0) << failure << " (of " << calls << " calls)";
}

TEST_F(Sidecar, StopsWhenTheProcessThatStartedItIsKilled) {
    // Not the server's real parent, which is the test itself. The server knows this process only
    // by the pid on its command line.
    Sleeper parent;
    start({"--parent-pid", std::to_string(parent.pid())});
    EXPECT_FALSE(server_->wait_exit(0ms));
    // Also reaps the process, so its pid is really gone and not held by a zombie when the server
    // looks.
    parent.kill_now();
    // Losing the process it was tied to counts as an ordinary stop, so the status is 0.
    EXPECT_EQ(server_->wait_exit(velmarin::testing::kEventLimit), 0);
    EXPECT_THAT(log_text(),
                HasSubstr("INFO velmarin_server: the process that started us has gone"));
}

TEST(Start, RefusalsEndWithStatusOneBeforeAnyReadinessLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The second row gives a host name where a numeric address is needed. The last one has no
    // --sidecar, so it covers a refusal in the server's other mode.
    const Case cases[] = {
        {{"--sidecar", "--bind", "0.0.0.0:0"},
         "Error: a sidecar answers only on this machine, in plain HTTP/2: --bind 0.0.0.0:0 is not "
         "a loopback address\n"},
        {{"--sidecar", "--admin", "localhost:9080"},
         "Error: --admin localhost:9080 is not an address\n"},
        {{"--sidecar", "--formatting-on", "Auto"},
         "Error: --formatting-on Auto is not a card id\n"},
        {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
         "Error: read /nonexistent/cert.pem\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto arguments = c.arguments;
        arguments.insert(arguments.end(), {"--data-dir", (dir.path() / "data").string()});
        ServerProcess server(arguments, {{"VELMARIN_SIDECAR_TOKEN", kToken}},
                             dir.path() / "stderr.txt");
        EXPECT_EQ(server.wait_exit(velmarin::testing::kEventLimit), 1) << c.error;
        // An empty stdout matters to a program waiting for the readiness line: it must never see
        // one from a server that then refuses to run.
        EXPECT_EQ(server.read_rest(1s), "") << c.error;
        EXPECT_THAT(read_file(dir.path() / "stderr.txt"), HasSubstr(c.error));
    }
}

TEST(Start, ABindThatFailsNamesTheAddressAndTheSystemsReason) {
    TempDir first_dir;
    ServerProcess first({"--sidecar", "--data-dir", (first_dir.path() / "data").string()},
                        {{"VELMARIN_SIDECAR_TOKEN", kToken}}, first_dir.path() / "stderr.txt");
    auto line = first.read_line(30s);
    ASSERT_TRUE(line);
    auto ready = parse_readiness(*line);
    ASSERT_TRUE(ready);
    // The port the first server was given is in use for as long as first lives, which is to the
    // end of the test.
    auto taken = "127.0.0.1:" + std::to_string(ready->port);

    // A data directory of its own leaves the address as the only thing the two servers compete
    // for.
    TempDir dir;
    ServerProcess second(
        {"--sidecar", "--bind", taken, "--data-dir", (dir.path() / "data").string()},
        {{"VELMARIN_SIDECAR_TOKEN", kToken}}, dir.path() / "stderr.txt");
    EXPECT_EQ(second.wait_exit(velmarin::testing::kEventLimit), 1);
    EXPECT_EQ(second.read_rest(1s), "");
    EXPECT_THAT(read_file(dir.path() / "stderr.txt"),
                HasSubstr("Error: bind " + taken + "\n\nCaused by:\n    Address already in use\n"));
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    // Errors in the command line itself end with 2, while the refusals in the tests above end with
    // 1. No row names a data directory or a token, so these answers must come without either.
    const Case cases[] = {
        {{"--version"}, 0, "velmarin-server 1.7.1\n", ""},
        {{"--help"}, 0, "--no-update-check", ""},
        {{"--bogus"}, 2, "", "error: unexpected argument '--bogus' found"},
        {{"--parent-pid", "0"}, 2, "", "0 is not a process id"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ServerProcess server(c.arguments, {}, dir.path() / "stderr.txt");
        EXPECT_EQ(server.wait_exit(velmarin::testing::kEventLimit), c.status);
        auto out = server.read_rest(1s);
        auto err = read_file(dir.path() / "stderr.txt");
        // An empty expectation means the stream must carry nothing. It needs its own branch,
        // because HasSubstr with an empty string matches any text.
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, HasSubstr(c.out));
        }
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_THAT(err, HasSubstr(c.err));
        }
    }
}

}  // namespace
}  // namespace velmarin::e2e

// AI formatting on a sidecar, spoken to as the desktop client does: with the real llama-server
// from the cache on the tiny generated model, with the stand-in for what the real one cannot
// show, and without any runtime.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "tiny_gguf.hpp"
#include "velmarin/v1/formatting.grpc.pb.h"
#include "velmarin/v1/formatting_compat.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "e2e-formatting-token";
// The word "unauffaellig" also serves as a marker: after a request that carried these messages,
// the log is searched for it.
constexpr const char* kMessages = R"([{"role":"user","content":"Befund: unauffaellig."}])";

std::filesystem::path cache_dir() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return cache != nullptr ? cache : "";
}

std::filesystem::path build_dir() {
    const char* build = std::getenv("VELMARIN_BUILD");
    return build != nullptr ? build : "build";
}

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive pid
// comes first because kill() takes 0 and negative numbers as groups of processes.
bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
    return velmarin::testing::wait_until(
        [&] {
            // A zombie still answers kill(0): only its state says it is finished.
            const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The state letter follows the name in parentheses, so "4711 (llama-server) Z 4700"
            // holds ") Z ". The killed child belongs to the server, not to the test, and can stay
            // a zombie until its parent collects it.
            return !alive(pid) || stat.find(") Z ") != std::string::npos;
        },
        limit, 50ms);
}

// The llama-server children of a process, found through /proc.
std::vector<pid_t> llama_children(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the entries of /proc made up of digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto stat = read_file(entry.path() / "stat");
        // The last parenthesis ends the process name, since the name may hold parentheses of its
        // own. A process can also end between the listing and this read; a stat without a
        // parenthesis is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(llama-server)") == std::string::npos) {
            continue;
        }
        // From "4711 (llama-server) S 4700 ..." this leaves "S 4700 ...", which gives the state
        // 'S' and the parent 4700.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie still names its parent; counting it would make a killed child look like a
        // running one beside its successor.
        if (ppid == parent && state != 'Z') {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

// Each test calls start() itself, because the runtime directory and the environment differ from
// test to test. What follows is observed from outside: gRPC answers, /proc, the data directory and
// the log file.
class Formatting : public ::testing::Test {
  protected:
    // Call it under ASSERT_NO_FATAL_FAILURE: a failed ASSERT in here only leaves this method. A
    // test may call it twice; the second server then works on the same data directory as the
    // first.
    void start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        std::filesystem::create_directories(dir_.path() / "models");
        testing::write_tiny_gguf(dir_.path() / "models" / "tiny.gguf");
        std::vector<std::string> arguments{"--sidecar", "--data-dir",
                                           (dir_.path() / "data").string(), "--model-dir",
                                           (dir_.path() / "models").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Set after the caller's entries, so these two values win over whatever `env` held. The
        // token has to be the one prepare() and complete() send.
        env["VELMARIN_SIDECAR_TOKEN"] = kToken;
        env["NO_COLOR"] = "1";
        // On a second start, emplace() destroys the previous ServerProcess before it builds the
        // new one.
        server_.emplace(arguments, env, dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << console();
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                       grpc::InsecureChannelCredentials());
    }

    std::string console() const { return read_file(dir_.path() / "stderr.txt"); }

    struct Prepared {
        std::vector<v1::PrepareModelEvent> events;
        grpc::Status status;
    };
    // Reads the stream to its end before Finish(), which then gives the final status, so a failed
    // start shows as a status beside the events that came before it. No deadline is set: an error
    // seen here is not the client's own time-out.
    Prepared prepare(std::uint32_t minimum = 0) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        v1::PrepareModelRequest request;
        // The model's id is the name of the file start() wrote, tiny.gguf, without its extension.
        request.set_model_id("tiny");
        request.set_minimum_context(minimum);
        auto stream = v1::Formatting::NewStub(channel_)->PrepareModel(&context, request);
        Prepared prepared;
        v1::PrepareModelEvent event;
        while (stream->Read(&event)) {
            prepared.events.push_back(event);
        }
        prepared.status = stream->Finish();
        return prepared;
    }

    // Goes through FormattingCompat, while prepare() uses Formatting; both name the same model, so
    // a test can see one service deal with what happened to the other's child.
    grpc::Status complete(const std::string& messages, v1::CompleteResponse& response,
                          const std::string& format = "") {
        grpc::ClientContext context;
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        v1::CompleteRequest request;
        request.set_model_id("tiny");
        request.set_messages_json(messages);
        request.set_response_format_json(format);
        request.set_temperature(0.8F);
        // With a temperature above zero the next token is drawn at random; the fixed seed keeps
        // the draw the same from run to run.
        request.set_seed(7);
        return v1::FormattingCompat::NewStub(channel_)->Complete(&context, request, &response);
    }

    std::vector<pid_t> children() const { return llama_children(server_->pid()); }
    // The private directories of the children's sockets in the data directory.
    std::vector<std::filesystem::path> socket_dirs() const {
        std::vector<std::filesystem::path> dirs;
        // The iterator throws when the data directory does not exist, so ask only after a server
        // has been started.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data")) {
            if (entry.path().filename().string().starts_with("llama-")) {
                dirs.push_back(entry.path());
            }
        }
        return dirs;
    }

    // Members are destroyed in reverse order: the channel goes first, then the server, and the
    // directory they work in last.
    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::shared_ptr<grpc::Channel> channel_;
};

// For tests that need the real binary. A skip in SetUp() keeps the test body from running, so a
// machine without the cached build reports these tests as skipped, not failed.
class RealLlama : public Formatting {
  protected:
    void SetUp() override {
        if (!std::filesystem::is_regular_file(cache_dir() / "llama/cpu/llama/llama-server")) {
            GTEST_SKIP() << "llama-server is not built in the cache; run scripts/setup";
        }
    }
    // The option gets the directory above "cpu", not the one that holds the binary; the tests
    // expect the server to report "cpu" as its backend.
    void start_real(std::map<std::string, std::string> env = {}) {
        start({"--llama-dir", (cache_dir() / "llama").string()}, std::move(env));
    }
};

// The child is killed twice, because both ways to the model have to bring it back: first
// complete() meets the dead child, then prepare().
TEST_F(RealLlama, PrepareCompleteAndStartAgainAfterTheChildWasKilled) {
    ASSERT_NO_FATAL_FAILURE(start_real());
    const auto first = prepare();
    ASSERT_TRUE(first.status.ok()) << first.status.error_message() << console();
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_TRUE(first.events[0].ready());
    EXPECT_EQ(first.events[0].context_size(), 4096u);
    EXPECT_EQ(first.events[0].backend(), "cpu");
    const auto again = prepare();
    ASSERT_EQ(again.events.size(), 1u);
    EXPECT_EQ(again.events[0].context_size(), 4096u);
    EXPECT_EQ(again.events[0].backend(), "");

    auto running = children();
    ASSERT_EQ(running.size(), 1u);
    // The child has the server's environment, from which the secrets were taken.
    const auto environment = read_file("/proc/" + std::to_string(running[0]) + "/environ");
    EXPECT_EQ(environment.find("VELMARIN_SIDECAR_TOKEN"), std::string::npos);

    v1::CompleteResponse response;
    const auto completed = complete(kMessages, response);
    ASSERT_TRUE(completed.ok()) << completed.error_message() << console();
    // The text of a tiny generated model means nothing, so only the token counts are checked, and
    // only for being above zero.
    EXPECT_GT(response.prompt_tokens(), 0u);
    EXPECT_GT(response.completion_tokens(), 0u);

    ::kill(running[0], SIGKILL);
    // Waits for the end of the child, so that the next call meets a dead process and not one that
    // is still dying.
    ASSERT_TRUE(gone_within(running[0], 30s));
    const auto after_kill = complete(kMessages, response);
    ASSERT_TRUE(after_kill.ok()) << after_kill.error_message() << console()
                                 << read_file("/proc/" + std::to_string(running[0]) + "/stat");
    // The new child has another pid; the second kill needs that one.
    running = children();
    ASSERT_EQ(running.size(), 1u);

    ::kill(running[0], SIGKILL);
    ASSERT_TRUE(gone_within(running[0], 30s));
    const auto prepared = prepare();
    ASSERT_TRUE(prepared.status.ok()) << prepared.status.error_message();
    // The answer names the backend as the very first prepare did, for the model was started anew.
    EXPECT_EQ(prepared.events.at(0).backend(), "cpu");
    EXPECT_NE(console().find("the instruct model had stopped; starting it again"),
              std::string::npos);

    // After SIGTERM no llama-server is left.
    running = children();
    // The pid is taken while the server still runs. children() searches by parent, and an orphan
    // gets a new parent, so a search after the exit would miss a child left behind.
    ASSERT_EQ(running.size(), 1u);
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(60s), 0);
    EXPECT_TRUE(gone_within(running[0], 30s));
}

TEST_F(RealLlama, AnOverlongPromptAndAResponseFormatAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start_real());
    v1::CompleteResponse response;
    // 9000 letters come to more than 8192 tokens on this model, as the check of `needed` confirms.
    // No prepare() comes before: complete() brings the model up by itself.
    const std::string longer = R"([{"role":"user","content":")" + std::string(9000, 'a') + R"("}])";
    const auto overlong = complete(longer, response);
    EXPECT_EQ(overlong.error_code(), grpc::StatusCode::OUT_OF_RANGE)
        << overlong.error_message() << "\n"
        << console();
    // The real need, above what the running 8192 give.
    unsigned needed = 0;
    unsigned available = 0;
    // sscanf() counts the numbers it could read, so 2 proves the wording up to the second one.
    // "the request needs 9020 tokens of context and 8192 are available" would give 9020 and 8192.
    ASSERT_EQ(std::sscanf(overlong.error_message().c_str(),
                          "the request needs %u tokens of context and %u are available", &needed,
                          &available),
              2)
        << overlong.error_message();
    EXPECT_EQ(available, 8192u);
    EXPECT_GT(needed, 8192u);

    // The client gets only a general message. This is also the request that carries the marker
    // word, without which the search of the log below would prove nothing.
    const auto formatted = complete(kMessages, response, R"({"type":"json_object"})");
    EXPECT_EQ(formatted.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(formatted.error_message(), "formatting failed");
    // Patient text never reaches the log.
    EXPECT_EQ(console().find("unauffaellig"), std::string::npos);
}

TEST_F(RealLlama, NoChildOutlivesAServerKilledOutrightAndItsSocketGoesAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start_real());
    const auto first = prepare();
    ASSERT_TRUE(first.status.ok()) << first.status.error_message() << console();
    const auto running = children();
    ASSERT_EQ(running.size(), 1u);
    // SIGKILL cannot be caught, so the server has no chance to stop its child or tidy up; the
    // child has to go all the same. The exit code is of no interest here.
    server_->signal(SIGKILL);
    server_->wait_exit(30s);
    EXPECT_TRUE(gone_within(running[0], 30s));

    const auto left = socket_dirs();
    ASSERT_EQ(left.size(), 1u);  // nobody was left to remove it
    ASSERT_NO_FATAL_FAILURE(start_real());
    // Preparing the model gives the new server a child, and with it a socket directory to compare
    // with the old one.
    const auto again = prepare();
    ASSERT_TRUE(again.status.ok()) << again.status.error_message() << console();
    const auto now = socket_dirs();
    ASSERT_EQ(now.size(), 1u);
    // One directory alone could still be the old one; together with the different name it shows
    // that the old one was removed and a new one made.
    EXPECT_NE(now[0], left[0]);
}

TEST_F(Formatting, AHealthTimeOutFailsTheStartAndLeavesNoChild) {
    const auto llama = dir_.path() / "llama";
    std::filesystem::create_directories(llama);
    std::filesystem::create_symlink(
        build_dir() / "testing" / "llama" / "velmarin-standin-llama-server",
        llama / "llama-server");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts.
    std::ofstream(llama / "standin.conf") << "health=silent\n";
    ASSERT_NO_FATAL_FAILURE(
        start({"--llama-dir", llama.string()}, {{"VELMARIN_TEST_INSTRUCT_HEALTH_MS", "1500"}}));
    const auto prepared = prepare();
    EXPECT_TRUE(prepared.events.empty());
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(prepared.status.error_message(), "the instruct model could not be started");
    // std::stoi throws on an empty text. The leading zero turns that into pid 0, which alive()
    // counts as gone, and changes nothing otherwise: "0" + "4711" is read in base 10 as 4711.
    const auto pid = std::stoi("0" + read_file(llama / "pid"));
    EXPECT_TRUE(gone_within(pid, velmarin::testing::kEventLimit));
    EXPECT_TRUE(children().empty());
}

// The client learns only that the start failed; the child's own words are for whoever reads the
// server's log.
TEST_F(Formatting, AChildThatCannotStartLeavesItsReasonInTheLog) {
    const auto llama = dir_.path() / "llama";
    std::filesystem::create_directories(llama);
    std::filesystem::create_symlink(
        build_dir() / "testing" / "llama" / "velmarin-standin-llama-server",
        llama / "llama-server");
    std::ofstream(llama / "standin.conf") << "fail=failed to load model: not enough memory\n";
    ASSERT_NO_FATAL_FAILURE(start({"--llama-dir", llama.string()}));
    const auto prepared = prepare();
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(prepared.status.error_message(), "the instruct model could not be started");
    EXPECT_NE(console().find("failed to load model: not enough memory"), std::string::npos)
        << console();
}

// A missing runtime does not stop the server from starting; it shows only in the calls.
TEST_F(Formatting, WithoutARuntimeFormattingIsUnimplementedAndEmptyMessagesStillRefused) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string text = "this server has no instruct runtime; formatting is unavailable";
    const auto prepared = prepare();
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(prepared.status.error_message(), text);
    v1::CompleteResponse response;
    const auto completed = complete(kMessages, response);
    EXPECT_EQ(completed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(completed.error_message(), text);
    // INVALID_ARGUMENT and not UNIMPLEMENTED: the messages are checked before the runtime is
    // looked for.
    const auto empty = complete("", response);
    EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(empty.error_message(), "no messages were sent");
}

}  // namespace
}  // namespace velmarin::e2e

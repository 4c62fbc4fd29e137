// The instruct server with the real llama-server of the cache and the tiny generated model.
#include <gtest/gtest.h>

#include <set>

#include "llm/server.hpp"
#include "standin.hpp"
#include "tiny_gguf.hpp"

namespace velmarin::llm {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Without the variable the path is relative to the working directory. The "cpu" component is what
// the tests below expect as the name of the backend.
std::filesystem::path real_runtime() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return std::filesystem::path(cache != nullptr ? cache : "") / "llama" / "cpu" / "llama";
}

// The llama-server child of this process.
pid_t llama_child() {
    // Looks for the child through /proc, since the server under test does not hand out its pid.
    // Entries that are not processes fall out at the check for a closing parenthesis.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto stat = read_text(entry.path() / "stat");
        // The command name stands in parentheses and may contain some itself, so the fields are
        // counted from the last one. Two characters further on come the state and the parent's
        // pid.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(llama-server)") == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A killed child stays in /proc as a zombie until it is reaped, and must not be taken for
        // a running one.
        if (ppid == ::getpid() && state != 'Z') {
            return std::stoi(entry.path().filename().string());
        }
    }
    // Pids of processes start at 1, so callers check for a value above 0 before they send a
    // signal.
    return 0;
}

class RealRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here leaves the test body out, but TearDown still runs, with no server and an
        // empty dir_.
        if (!std::filesystem::is_regular_file(real_runtime() / "llama-server")) {
            GTEST_SKIP() << "llama-server is not built in the cache; run scripts/setup";
        }
        char pattern[] = "/tmp/velmarin-gguf-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        testing::write_tiny_gguf(dir_ / "tiny.gguf");
        runtime_ = std::make_unique<InstructServer>(
            InstructServerConfig{.runtime_dir = real_runtime(), .threads = 2, .data_dir = dir_},
            offering({{"tiny", dir_ / "tiny.gguf"}}));
    }
    void TearDown() override {
        // The server goes first, because its child uses the model file and a socket inside the
        // directory removed next.
        runtime_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    static app::CompletionRequest ask(std::string messages) {
        return {.model = domain::ModelId("tiny"),
                .messages_json = std::move(messages),
                .seed = 7,
                .temperature = 0.8F};
    }

    std::filesystem::path dir_;
    std::unique_ptr<InstructServer> runtime_;
};

// The prepare asks for no particular size and gets 4096. After the kill the completion has to
// bring up a new child by itself, without another prepare.
TEST_F(RealRuntime, PreparesCompletesAndStartsAgainAfterAKill) {
    const auto prepared = runtime_->prepare(domain::ModelId("tiny"), 0);
    ASSERT_TRUE(prepared) << domain::to_string(prepared.error());
    EXPECT_EQ(prepared->context_size, 4096u);
    EXPECT_EQ(prepared->backend, "cpu");

    const auto completion = runtime_->complete(ask(R"([{"role":"user","content":"Befund"}])"));
    ASSERT_TRUE(completion) << domain::to_string(completion.error());
    EXPECT_GT(completion->prompt_tokens, 0u);
    EXPECT_GT(completion->completion_tokens, 0u);

    const auto child = llama_child();
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    // The signal takes effect a moment later; without this wait the server could still find the
    // old child alive.
    ASSERT_TRUE(dead_soon(child));
    const auto again = runtime_->complete(ask(R"([{"role":"user","content":"Befund"}])"));
    ASSERT_TRUE(again) << domain::to_string(again.error());
    EXPECT_NE(llama_child(), child);
}

TEST_F(RealRuntime, ListensOnlyOnASocketInADirectoryOfItsOwn) {
    const auto prepared = runtime_->prepare(domain::ModelId("tiny"), 0);
    ASSERT_TRUE(prepared) << domain::to_string(prepared.error());
    const auto child = llama_child();
    ASSERT_GT(child, 0);
    // No TCP port may be open, since other users of the machine could connect to it.
    EXPECT_EQ(tcp_listeners(child), std::vector<std::string>{});
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("llama-")) {
            made.push_back(entry.path());
        }
    }
    // Exactly one directory holds the socket, and mode 0700 keeps other users out of it.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(mode_of(made[0]), 0700);
    EXPECT_TRUE(std::filesystem::is_socket(made[0] / "llama.sock"));
    runtime_->release();
    // mode_of gives -1 for a path that is gone, so the release has removed the directory too.
    EXPECT_EQ(mode_of(made[0]), -1);
}

TEST_F(RealRuntime, AnOverflowAndAResponseFormatFail) {
    // Nothing was prepared, so the completion starts the model with 8192 tokens of context. The
    // 9000 letters must come to more tokens than that with the tiny model.
    const auto overlong = runtime_->complete(
        ask(R"([{"role":"user","content":")" + std::string(9000, 'a') + R"("}])"));
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error().kind, domain::InstructError::Kind::ContextTooSmall)
        << domain::to_string(overlong.error());
    EXPECT_EQ(overlong.error().available, 8192u);
    EXPECT_GT(overlong.error().needed, 8192u);

    auto formatted = ask(R"([{"role":"user","content":"Befund"}])");
    formatted.response_format = R"({"type":"json_object"})";
    // This refusal must stay apart from the overflow above: a larger context would not help it.
    const auto refused = runtime_->complete(formatted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, domain::InstructError::Kind::Failed)
        << domain::to_string(refused.error());
}

}  // namespace
}  // namespace velmarin::llm

// The instruct server against the stand-in llama-server, which plays what the real one cannot.
#include "llm/server.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>

#include <future>
#include <regex>
#include <set>

#include "standin.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace velmarin::llm {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using app::testing::FakeLogSink;

// These are deadlines, not delays: a child that answers sooner is not waited for any longer.
constexpr InstructTimings kQuick{.health = 10s, .listing = 10s};

class InstructServerTest : public ::testing::Test {
  protected:
    void SetUp() override { sink_ = FakeLogSink::install(); }
    void TearDown() override { FakeLogSink::uninstall(); }

    std::unique_ptr<InstructServer> server(InstructTimings timings = kQuick,
                                           std::uint32_t gpu_layers = 0) {
        return server_in(standin_, standin_.data_dir(), timings, gpu_layers);
    }
    static std::unique_ptr<InstructServer> server_in(const StandinDir& standin,
                                                     const std::filesystem::path& data_dir,
                                                     InstructTimings timings = kQuick,
                                                     std::uint32_t gpu_layers = 0) {
        // Both models point to the same file, so a restart between "tiny" and "other" follows from
        // the model's id and not from its path. The three threads reappear in the expected
        // arguments.
        return std::make_unique<InstructServer>(
            InstructServerConfig{.runtime_dir = standin.dir(),
                                 .gpu_layers = gpu_layers,
                                 .threads = 3,
                                 .data_dir = data_dir},
            offering({{"tiny", standin.model_file()}, {"other", standin.model_file()}}), timings);
    }

    // The arguments of the last start, which listened where it was told to.
    std::vector<std::string> expected_arguments(const std::string& ctx,
                                                std::vector<std::string> device) const {
        // The socket's directory has a name that cannot be foretold. The path is therefore taken
        // from the recorded start, checked at both ends, and then put into the expected list. At
        // least one start must have been recorded before this is called.
        const auto socket = argument(standin_.starts().back(), "--host");
        EXPECT_TRUE(socket.starts_with(standin_.data_dir().string() + "/llama-")) << socket;
        EXPECT_TRUE(socket.ends_with("/llama.sock")) << socket;
        std::vector<std::string> expected{"--model",    standin_.model_file().string(),
                                          "--host",     socket,
                                          "--ctx-size", ctx,
                                          "--parallel", "1"};
        // The device's arguments belong between "--parallel" and "--threads"; the lists are
        // compared element by element, so the place counts.
        expected.insert(expected.end(), device.begin(), device.end());
        for (const char* tail : {"--threads", "3", "--flash-attn", "on", "--reasoning", "off",
                                 "--cache-reuse", "256", "--no-webui"}) {
            expected.emplace_back(tail);
        }
        return expected;
    }

    static app::CompletionRequest ask(const std::string& model) {
        return {.model = domain::ModelId(model),
                .messages_json = R"([{"role":"user","content":"Befund"}])",
                .temperature = 0.2F};
    }

    StandinDir standin_;
    std::shared_ptr<FakeLogSink> sink_;
};

// A wish for 100 tokens is raised to the least context of 4096. The 5 layers reach the child
// because no device was chosen.
TEST_F(InstructServerTest, StartsTheChildWithTheArgumentsInTheirOrder) {
    auto runtime = server(kQuick, 5);
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 100);
    ASSERT_TRUE(prepared) << domain::to_string(prepared.error());
    EXPECT_EQ(prepared->context_size, 4096u);
    EXPECT_EQ(prepared->backend, "cpu");
    EXPECT_EQ(standin_.starts().back(), expected_arguments("4096", {"--n-gpu-layers", "5"}));
    EXPECT_EQ(sink_->with_message("instruct model ready").size(), 1u);
}

TEST_F(InstructServerTest, TheChildGetsTheServersEnvironmentAndNothingMore) {
    ::setenv("VELMARIN_LLM_TEST_MARK", "present", 1);
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    ::unsetenv("VELMARIN_LLM_TEST_MARK");
    std::set<std::string> ours;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        ours.insert(*variable);
    }
    // The mark is no longer in this process, so it is added again to give the environment as it
    // was at the start.
    ours.insert("VELMARIN_LLM_TEST_MARK=present");
    std::set<std::string> childs;
    std::istringstream lines(read_text(standin_.dir() / "environment"));
    for (std::string line; std::getline(lines, line);) {
        childs.insert(line);
    }
    // Equality of the two sets works both ways: a variable lost on the way fails the test, and so
    // does one that was added, such as a key that a start on a socket does not need.
    EXPECT_EQ(childs, ours);
}

// The first call gets its 5000, as that is above the least size. Asking for 0 or for 5000 again is
// met by the running model, which reports its real size and an empty backend since nothing was
// started. Only 6000 exceeds 5000 and costs a second start.
TEST_F(InstructServerTest, PrepareStartsOnlyForAnotherModelOrALargerContext) {
    auto runtime = server();
    const domain::ModelId tiny("tiny");
    EXPECT_EQ(runtime->prepare(tiny, 5000).value().context_size, 5000u);
    const auto again = runtime->prepare(tiny, 0).value();
    EXPECT_EQ(again,
              (app::PreparedModel{.already_running = true, .context_size = 5000, .backend = ""}));
    EXPECT_EQ(runtime->prepare(tiny, 5000).value().backend, "");
    EXPECT_EQ(standin_.starts().size(), 1u);
    EXPECT_EQ(runtime->prepare(tiny, 6000).value().context_size, 6000u);
    EXPECT_EQ(standin_.starts().size(), 2u);
    EXPECT_EQ(argument(standin_.starts().back(), "--ctx-size"), "6000");
}

// A completion is content with the size it finds, here 10000, so the first one starts nothing. For
// the other model it begins afresh with 8192 and does not carry over the 10000.
TEST_F(InstructServerTest, CompleteRestartsOnlyForAnotherModelAndThenWith8192) {
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 10000));
    const auto first = runtime->complete(ask("tiny"));
    ASSERT_TRUE(first) << domain::to_string(first.error());
    EXPECT_EQ(
        *first,
        (app::Completion{.content = "standin reply", .prompt_tokens = 12, .completion_tokens = 3}));
    EXPECT_EQ(standin_.starts().size(), 1u);
    ASSERT_TRUE(runtime->complete(ask("other")));
    EXPECT_EQ(standin_.starts().size(), 2u);
    EXPECT_EQ(argument(standin_.starts().back(), "--ctx-size"), "8192");
    // The temperature is a float and is written as a double, which shows the nearest float to 0.2
    // with all its digits.
    EXPECT_EQ(
        standin_.last_body(),
        R"({"cache_prompt":true,"messages":[{"content":"Befund","role":"user"}],"temperature":0.20000000298023224})");
}

TEST_F(InstructServerTest, AChildThatDiedIsStartedAfreshBeforeItIsUsed) {
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 6000));
    const pid_t first = standin_.last_pid();
    ::kill(first, SIGKILL);
    // The server can notice the death only once it has happened, so the test waits for it before
    // the next call.
    ASSERT_TRUE(dead_soon(first));
    const auto completion = runtime->complete(ask("tiny"));
    ASSERT_TRUE(completion) << domain::to_string(completion.error());
    ASSERT_EQ(standin_.starts().size(), 2u);
    // The completion's own 8192 is more than the 6000 the dead child had, so that is the size of
    // the new one.
    EXPECT_EQ(argument(standin_.starts().back(), "--ctx-size"), "8192");
    const auto warned = sink_->with_message("the instruct model had stopped; starting it again");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("model"), "tiny");

    // The second death is met by prepare instead of complete. It asks for 0, which alone would
    // give 4096, but the model comes back with the 8192 it had.
    const pid_t second = standin_.last_pid();
    ::kill(second, SIGKILL);
    ASSERT_TRUE(dead_soon(second));
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->context_size, 8192u);  // the size it had, not less
    EXPECT_EQ(prepared->backend, "cpu");
    EXPECT_EQ(standin_.starts().size(), 3u);
}

// The silent child stays alive without answering the health check, so the deadline is the thing
// that ends the wait. The error gives the limit in milliseconds, as configured.
TEST_F(InstructServerTest, AHealthDeadlinePassedFailsTheStartAndStopsTheChild) {
    standin_.configure({{"health", "silent"}});
    // Long enough that the second start below, healthy after 300 ms, makes it on a loaded machine.
    auto runtime = server({.health = 4500ms, .listing = 10s});
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), domain::InstructError::start_failed(
                                    "the instruct server did not become healthy within 4500 ms"));
    // Checked without waiting: the child must already be dead when the failed prepare returns, or
    // it would keep its memory while the next one starts.
    EXPECT_FALSE(process_alive(standin_.last_pid()));

    // Nothing is recorded as running: the next call starts again.
    standin_.configure({{"health_after_ms", "300"}});
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    EXPECT_EQ(standin_.starts().size(), 2u);
}

// The child would be healthy after 60 s but exits after 200 ms. Returning within 30 s proves that
// the exit ended the wait and not the 60 s deadline, and leaves room for a slow machine.
TEST_F(InstructServerTest, AChildThatExitsDuringTheHealthWaitFailsTheStartAtOnce) {
    standin_.configure({{"health_after_ms", "60000"}, {"exit_after_ms", "200"}});
    auto runtime = server({.health = 60s, .listing = 10s});
    const auto began = std::chrono::steady_clock::now();
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, domain::InstructError::Kind::StartFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(InstructServerTest, RefusalsBeforeTheSpawnLeaveTheRunningModelAlone) {
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    const pid_t running = standin_.last_pid();
    // The id is looked up before the running child is touched, so a wrong id does not cost a
    // loaded model.
    EXPECT_EQ(runtime->prepare(domain::ModelId("absent"), 0).error(),
              domain::InstructError::not_installed(domain::ModelId("absent")));
    EXPECT_TRUE(process_alive(running));

    // This server's runtime directory does not exist. Both ways of starting a model, prepare and
    // complete, must report that in the same way.
    InstructServer missing(InstructServerConfig{.runtime_dir = standin_.dir() / "nowhere"},
                           offering({{"tiny", standin_.model_file()}}), kQuick);
    EXPECT_EQ(missing.prepare(domain::ModelId("tiny"), 0).error(),
              domain::InstructError::no_runtime());
    EXPECT_EQ(missing.complete(ask("tiny")).error(), domain::InstructError::no_runtime());
}

// The first completion starts the model with 8192, which is why each overflow reports that as
// available. The need is passed on as the child stated it, even 5000, which is less than 8192;
// without a figure it becomes 8192 + 1.
TEST_F(InstructServerTest, TheChildsRepliesBecomeTheirErrors) {
    const struct {
        const char* mode;
        domain::InstructError error;
    } cases[] = {
        {"context", domain::InstructError::context_too_small(5000, 8192)},
        {"context-figure", domain::InstructError::context_too_small(6100, 8192)},
        {"context-plain", domain::InstructError::context_too_small(8193, 8192)},
        {"unavailable",
         domain::InstructError::failed("the instruct server replied 503 Service Unavailable")},
        {"not-json", domain::InstructError::failed(
                         "the instruct server returned non-JSON: invalid JSON at byte 1")},
        {"no-choices", domain::InstructError::failed("the instruct server returned no completion")},
    };
    auto runtime = server();
    for (const auto& c : cases) {
        // The running child follows the new setting, so one start serves all the cases.
        standin_.configure({{"completion", c.mode}});
        const auto completion = runtime->complete(ask("tiny"));
        ASSERT_FALSE(completion) << c.mode;
        EXPECT_EQ(completion.error(), c.error) << c.mode;
    }
    // A reply without usage is still a completion, with both counts left at zero.
    standin_.configure({{"completion", "no-usage"}});
    EXPECT_EQ(runtime->complete(ask("tiny")).value(),
              (app::Completion{.content = "no usage here"}));
    // A failed completion leaves the model running.
    EXPECT_EQ(standin_.starts().size(), 1u);
}

// The model is started first and the body is written afterwards, so bad messages still cost a
// start, but leave the model running for the next request.
TEST_F(InstructServerTest, MessagesThatAreNotJsonFailAfterTheModelStarted) {
    auto runtime = server();
    auto request = ask("tiny");
    request.messages_json = "[{Patientin";
    const auto completion = runtime->complete(request);
    ASSERT_FALSE(completion);
    // Bytes are counted from 1: the bracket is 1, the brace 2, and the P where the parser gives up
    // is 3. The name in the messages does not appear.
    EXPECT_EQ(domain::to_string(completion.error()),
              "the instruct model failed: messages are not JSON: invalid JSON at byte 3");
    EXPECT_EQ(standin_.starts().size(), 1u);
    EXPECT_TRUE(process_alive(standin_.last_pid()));
}

// Follows a model from the processor to a card. Placing it stops the old child when the device
// really changes, and the next prepare starts the model there. The description RTX 4090 stands
// second in the listing and so leads to CUDA1.
TEST_F(InstructServerTest, ADeviceIsMatchedFromTheListingAndMovesTheModel) {
    standin_.devices(
        "  CUDA0: RTX 3060 (12288 MiB, 11000 MiB free)\n  CUDA1: RTX 4090 (24564 MiB, 24000 MiB "
        "free)\n");
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    const pid_t on_processor = standin_.last_pid();
    // The processor again: nothing stops.
    ASSERT_TRUE(runtime->place(std::nullopt));
    EXPECT_TRUE(process_alive(on_processor));

    domain::Card card{.id = *domain::CardId::parse("gpu-1"),
                      .name = "GPU",
                      .description = "RTX 4090",
                      .kind = domain::CardKind::graphics()};
    ASSERT_TRUE(runtime->place(card));
    EXPECT_TRUE(gone_soon(on_processor));
    const auto moved = sink_->with_message("the layout pass moves");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].field("wanted"), "Device(\"CUDA1\")");
    ASSERT_TRUE(runtime->place(card));  // the same device: nothing changes
    EXPECT_EQ(sink_->with_message("the layout pass moves").size(), 1u);

    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    // The arguments of a device replace the layer count: "all" stands here although the server was
    // configured with 0 layers.
    EXPECT_EQ(standin_.starts().back(),
              expected_arguments(
                  "4096", {"--device", "CUDA1", "--split-mode", "none", "--n-gpu-layers", "all"}));
    card.description = "RTX 5090";
    // An unknown card is refused from the list already read, as the single log entry below shows.
    EXPECT_EQ(runtime->place(card).error(), domain::InstructError::no_device("RTX 5090"));
    const auto listed = sink_->with_message("the instruct runtime listed its devices");
    ASSERT_EQ(listed.size(), 1u);  // once per process
    EXPECT_EQ(listed[0].field("devices"), "2");
}

// The listing gets one second and is then given up. The failure is remembered as an empty list, so
// the model can still run on the processor but no card is found any more.
TEST_F(InstructServerTest, AHungListingLeavesTheListEmptyForGood) {
    standin_.configure({{"list", "hang"}});
    auto runtime = server({.health = 10s, .listing = 1s});
    domain::Card card{.id = *domain::CardId::parse("gpu-1"),
                      .name = "GPU",
                      .description = "RTX 4090",
                      .kind = domain::CardKind::graphics()};
    EXPECT_EQ(runtime->place(card).error(), domain::InstructError::no_device("RTX 4090"));
    // The pid is that of the listing process, the one process started so far.
    EXPECT_TRUE(gone_soon(standin_.last_pid()));  // the listing was not left behind
    const auto warned = sink_->with_message(
        "the instruct runtime could not list its devices: Elapsed(()); formatting will stay on "
        "the processor");
    EXPECT_EQ(warned.size(), 1u);
    standin_.configure({});
    standin_.devices("  CUDA0: RTX 4090 (1 MiB)\n");
    EXPECT_EQ(runtime->place(card).error(), domain::InstructError::no_device("RTX 4090"));
    EXPECT_EQ(standin_.starts().size(), 1u);
}

TEST_F(InstructServerTest, ReleaseStopsTheChild) {
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    const pid_t child = standin_.last_pid();
    runtime->release();
    // Checked at once, without a grace period, so the release has to wait for the child's end
    // before it returns.
    EXPECT_FALSE(process_alive(child));
    EXPECT_EQ(sink_->with_message("instruct model released").size(), 1u);
    // Releasing with nothing running is allowed and is not logged a second time.
    runtime->release();
    EXPECT_EQ(sink_->with_message("instruct model released").size(), 1u);
}

// The completion hangs in one thread on a child that does not answer, while this thread releases
// the model. A release that waited its turn would never come to the kill that ends the completion.
TEST_F(InstructServerTest, AReleaseDoesNotWaitBehindACompletion) {
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    standin_.configure({{"completion", "silent"}});
    auto pending = std::async(std::launch::async, [&] { return runtime->complete(ask("tiny")); });
    // The body has arrived at the child, so the completion is known to be waiting for its reply
    // when the release comes.
    ASSERT_TRUE(::velmarin::testing::wait_until([&] { return !standin_.last_body().empty(); }));
    const pid_t child = standin_.last_pid();
    runtime->release();
    EXPECT_FALSE(process_alive(child));
    // The limit turns a completion that hangs on into a failed check. The completion must end by
    // itself, with an error, once its child is gone.
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    const auto completion = pending.get();
    ASSERT_FALSE(completion);
    EXPECT_EQ(completion.error().kind, domain::InstructError::Kind::Failed);
}

// Only this server's user can reach the child; a data directory too long for a socket's address
// has the directory under the temporary files' one instead.
TEST_F(InstructServerTest, TheChildListensOnASocketInADirectoryOfItsOwnRemovedAtTheStop) {
    // The second data directory is longer by a name of 100 letters, which together with the
    // socket's directory and file name is more than a socket's address holds.
    const struct {
        const char* name;
        std::filesystem::path data_dir;
        std::filesystem::path parent;  // of the socket's directory
    } cases[] = {
        {"short", standin_.data_dir(), standin_.data_dir()},
        {"long", standin_.data_dir() / std::string(100, 'd'),
         std::filesystem::temp_directory_path()},
    };
    for (const auto& c : cases) {
        auto runtime = server_in(standin_, c.data_dir);
        const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
        ASSERT_TRUE(prepared) << c.name << ": " << domain::to_string(prepared.error());
        const std::filesystem::path socket = argument(standin_.starts().back(), "--host");
        EXPECT_EQ(socket.filename(), "llama.sock") << c.name;
        EXPECT_EQ(socket.parent_path().parent_path(), c.parent) << c.name;
        // On Linux the address of a Unix socket has 108 bytes for the path, one of them for the
        // closing zero.
        EXPECT_LE(socket.native().size(), 107u) << c.name;
        EXPECT_EQ(mode_of(socket.parent_path()), 0700) << c.name;
        // The argument helper gives an empty text for an option that is not there, so no port was
        // passed.
        EXPECT_EQ(argument(standin_.starts().back(), "--port"), "") << c.name;
        // The log's "port" field carries the path of the socket when there is no port.
        EXPECT_EQ(sink_->with_message("instruct model ready").back().field("port"), socket.string())
            << c.name;
        ASSERT_TRUE(runtime->complete(ask("tiny"))) << c.name;
        runtime->release();
        EXPECT_EQ(mode_of(socket.parent_path()), -1) << c.name;
    }
}

// The start fails with the child's last output as its reason. The two lines are quoted as one: the
// line break, the inner quotes and the tab appear as backslash escapes, which is why the expected
// text is a raw string.
TEST_F(InstructServerTest, AChildThatCannotStartSaysWhyInTheError) {
    standin_.configure({{"fail", "error loading model: invalid magic \"GGUF\"\tx"}});
    auto runtime = server();
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(
        prepared.error(),
        domain::InstructError::start_failed(
            "the instruct server exited before it became healthy; its last output: "
            R"("standin: loading the model\nerror loading model: invalid magic \"GGUF\"\tx")"));
    // It had listened on its socket, so no port was tried, and its directory is gone.
    EXPECT_EQ(standin_.starts().size(), 1u);
    EXPECT_EQ(
        mode_of(std::filesystem::path(argument(standin_.starts().back(), "--host")).parent_path()),
        -1);
}

TEST_F(InstructServerTest, AStartRemovesTheSocketDirectoriesOfServersThatAreGone) {
    // Makes a pid that belonged to a real process and no longer does. _exit ends the copy at once,
    // without flushing buffers or running exit handlers copied from the test program.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    // Until it is reaped, the ended process would still hold its pid and could pass for a living
    // one.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    std::filesystem::create_directories(standin_.data_dir());
    // The pid in the directory's name tells whose it is. The parent of this test is certain to be
    // running, so the directory in its name must survive.
    const auto stale = standin_.data_dir() / ("llama-" + std::to_string(gone) + "-Ab3dE9");
    const auto alive = standin_.data_dir() / ("llama-" + std::to_string(::getppid()) + "-Zz9yX8");
    for (const auto& dir : {stale, alive}) {
        std::filesystem::create_directory(dir);
        std::ofstream(dir / "llama.sock") << "";
    }
    auto runtime = server();
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(alive / "llama.sock"));  // another server's, still running
}

// Follows the fallback through five starts: the socket that fails, a port, the port again for a
// larger context, and then two on a socket after the runtime was replaced. The key that protects
// the port travels in the environment, because other users can commonly read a process's command
// line.
TEST_F(InstructServerTest, ARuntimeThatCannotListenOnASocketGetsAPortAndAKeyOffItsCommandLine) {
    standin_.configure({{"unix", "no"}});
    auto runtime = server();
    const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
    ASSERT_TRUE(prepared) << domain::to_string(prepared.error());
    auto starts = standin_.starts();
    ASSERT_EQ(starts.size(), 2u);
    const std::filesystem::path socket = argument(starts[0], "--host");
    EXPECT_EQ(socket.filename(), "llama.sock");
    EXPECT_EQ(mode_of(socket.parent_path()), -1);
    const auto fell_back = sink_->with_message(
        "the instruct runtime did not listen on a Unix socket; it is started on a port of "
        "127.0.0.1 with a key");
    ASSERT_EQ(fell_back.size(), 1u);
    // The child's own message is kept in the log as the reason for the fallback.
    EXPECT_NE(fell_back[0].field("error").find("couldn't bind HTTP server socket"),
              std::string::npos);

    EXPECT_EQ(argument(starts[1], "--host"), "127.0.0.1");
    const auto port = argument(starts[1], "--port");
    EXPECT_EQ(sink_->with_message("instruct model ready").back().field("port"), port);
    std::smatch key;
    const auto environment = read_text(standin_.dir() / "environment");
    // The key has 64 hex digits, which is 32 bytes.
    ASSERT_TRUE(std::regex_search(environment, key, std::regex("LLAMA_API_KEY=([0-9a-f]{64})\n")));
    // Both starts are searched, the one on the socket included, and each word as a whole, so a key
    // hidden inside a longer argument is found too.
    for (const auto& start : starts) {
        for (const auto& word : start) {
            EXPECT_EQ(word.find(key[1].str()), std::string::npos) << word;
        }
    }
    // The stand-in refuses a completion without the key.
    const auto completion = runtime->complete(ask("tiny"));
    ASSERT_TRUE(completion) << domain::to_string(completion.error());

    // The runtime stays on a port for the next start.
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 6000));
    starts = standin_.starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(argument(starts[2], "--host"), "127.0.0.1");

    // Another build put in its place, which can, is tried on a socket, and stays there.
    standin_.replace_runtime();
    standin_.configure({});
    // Each size is larger than the one before, so each forces a start of its own: one to try the
    // socket and one to show that the choice holds.
    for (const std::uint32_t context : {7000U, 8000U}) {
        ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), context));
        EXPECT_TRUE(argument(standin_.starts().back(), "--host").ends_with("/llama.sock"));
        EXPECT_EQ(tcp_listeners(standin_.last_pid()), std::vector<std::string>{});
    }
    EXPECT_EQ(standin_.starts().size(), 5u);
}

// A crash or a missing library is no sign that the runtime cannot listen on a socket: the start
// fails saying what the runtime said, and the next one listens on a socket with no port open.
TEST_F(InstructServerTest, ARuntimeThatExitsEarlyOnceStaysOnASocket) {
    const struct {
        const char* early_exit;
        const char* said;
    } cases[] = {
        {"crash", R"(its last output: "standin: loading the model")"},
        {"library",
         "error while loading shared libraries: libllama.so: cannot open shared object "
         "file: No such file or directory"},
    };
    for (const auto& c : cases) {
        StandinDir standin({{"early_exits", "1"}, {"early_exit", c.early_exit}});
        auto runtime = server_in(standin, standin.data_dir());
        const auto failed = runtime->prepare(domain::ModelId("tiny"), 0);
        ASSERT_FALSE(failed) << c.early_exit;
        EXPECT_EQ(failed.error().kind, domain::InstructError::Kind::StartFailed) << c.early_exit;
        EXPECT_NE(failed.error().text.find("the instruct server exited before it became healthy"),
                  std::string::npos)
            << failed.error().text;
        EXPECT_NE(failed.error().text.find(c.said), std::string::npos) << failed.error().text;
        EXPECT_EQ(standin.starts().size(), 1u) << c.early_exit << ": no port was tried";

        // The same server object is used again, so a wrong lesson drawn from the first failure
        // would show here as a start on a port.
        const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
        ASSERT_TRUE(prepared) << c.early_exit << ": " << domain::to_string(prepared.error());
        ASSERT_EQ(standin.starts().size(), 2u) << c.early_exit;
        EXPECT_TRUE(argument(standin.starts().back(), "--host").ends_with("/llama.sock"))
            << c.early_exit;
        EXPECT_EQ(argument(standin.starts().back(), "--port"), "") << c.early_exit;
        EXPECT_EQ(tcp_listeners(standin.last_pid()), std::vector<std::string>{}) << c.early_exit;
    }
    // The sink is shared by both cases, so this one check covers them together.
    EXPECT_TRUE(sink_
                    ->with_message("the instruct runtime did not listen on a Unix socket; it is "
                                   "started on a port of 127.0.0.1 with a key")
                    .empty());
}

// Under a task limit a thread cannot be made: std::thread throws as it does then.
void no_thread(std::function<void()>) {
    // This is the error code a std::thread reports when the system has no room for another thread.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(InstructServerTest, AStartThatCannotMakeAThreadLeavesNoChildBehind) {
    auto runtime = server();
    // Replaces the way threads are made for the whole process. It is put back before the first
    // assertion, because an ASSERT that fails leaves the function and later tests would be without
    // threads.
    set_thread_starter(no_thread);
    const auto failed = runtime->prepare(domain::ModelId("tiny"), 0);
    set_thread_starter(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, domain::InstructError::Kind::StartFailed);
    EXPECT_NE(failed.error().text.find("Resource temporarily unavailable"), std::string::npos)
        << failed.error().text;
    EXPECT_TRUE(standin_.starts().empty()) << "no llama-server ran";
    // The directory made for the socket must be gone as well, not just the child.
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(standin_.data_dir())) {
        left.push_back(entry.path());
    }
    // Comparing with an empty list, instead of checking a count, prints the paths left behind when
    // it fails.
    EXPECT_EQ(left, std::vector<std::filesystem::path>{});

    // The next start, with threads to be had, runs.
    ASSERT_TRUE(runtime->prepare(domain::ModelId("tiny"), 0));
    EXPECT_TRUE(process_alive(standin_.last_pid()));
}

TEST_F(InstructServerTest, AStartOnAPortWhoseChildExitsIsTriedThreeTimesAtMost) {
    const struct {
        const char* failing_tries;
        bool starts;
    } cases[] = {{"2", true}, {"3", false}};
    for (const auto& c : cases) {
        StandinDir standin({{"unix", "no"}, {"fail_tcp_starts", c.failing_tries}});
        auto runtime = server_in(standin, standin.data_dir());
        const auto prepared = runtime->prepare(domain::ModelId("tiny"), 0);
        EXPECT_EQ(prepared.has_value(), c.starts) << c.failing_tries;
        EXPECT_EQ(standin.starts().size(), 4u) << c.failing_tries;  // the socket, then three ports
        if (!prepared) {
            EXPECT_EQ(prepared.error().kind, domain::InstructError::Kind::StartFailed);
            // The port in the message is that of the last start, so the error reported is the last
            // try's and not the first one's.
            EXPECT_NE(prepared.error().text.find("couldn't bind HTTP server socket, hostname: "
                                                 "127.0.0.1, port: " +
                                                 argument(standin.starts().back(), "--port")),
                      std::string::npos)
                << prepared.error().text;
        }
    }
}

// A closing "llama" component is stepped over and the one before it names the backend; otherwise
// the last component does, with or without a slash behind it. The root has no name to give, and a
// name that is not valid UTF-8 is not passed on: both are "unknown".
TEST(BackendName, TheBuildsBackendOrTheLastComponent) {
    EXPECT_EQ(backend_name("/opt/llama/cpu/llama"), "cpu");
    EXPECT_EQ(backend_name("/opt/llama/linux/cuda/llama"), "cuda");
    EXPECT_EQ(backend_name("/opt/llama/cuda"), "cuda");
    EXPECT_EQ(backend_name("/opt/flat/"), "flat");
    EXPECT_EQ(backend_name("/"), "unknown");
    EXPECT_EQ(backend_name("/opt/\xff"), "unknown");
}

// The half is rounded down, so 9 gives 4 and 3 gives 1. One processor would give 0 and is raised
// to 1, while an unknown count, passed as 0, gives 4 and not that minimum.
TEST(DefaultThreadCount, HalfTheProcessorsAtLeastOneAndFourWhenUnknown) {
    const struct {
        unsigned processors;  // 0: the count could not be read
        std::uint32_t threads;
    } cases[] = {{64, 32}, {16, 8}, {9, 4}, {8, 4}, {3, 1}, {2, 1}, {1, 1}, {0, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(thread_count_for(c.processors), c.threads) << c.processors << " processors";
    }
}

}  // namespace
}  // namespace velmarin::llm

/*
 * Checks what a sidecar does with its model directory and its catalogue while it starts. The tests
 * lay out files of known size and age, run the server once, and compare the log and the files that
 * are left. Most of them go through run_until_ready(), which returns the log only after the server
 * has exited, so nothing is still being written when it is searched. The bad catalogue is the
 * exception: there the server has to end by itself.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "server_process.hpp"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

void write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

void age_days(const std::filesystem::path& path, int days) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86'400;
    // Access and modification time are both set back, to `days` times 86,400 seconds before now.
    const struct timespec times[2] = {{.tv_sec = then, .tv_nsec = 0},
                                      {.tv_sec = then, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A sidecar over a model directory of the test's making, stopped again once it is ready.
class ModelsAtStart : public ::testing::Test {
  protected:
    std::filesystem::path models() const { return dir_.path() / "models"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }

    // Needs the readiness line and a clean exit, but records a miss with EXPECT, so the log is
    // returned even then and the caller's checks still run.
    std::string run_until_ready(std::map<std::string, std::string> env = {}) {
        env["VELMARIN_SIDECAR_TOKEN"] = "e2e-models-token";
        env["NO_COLOR"] = "1";
        ServerProcess server(
            {"--sidecar", "--data-dir", data().string(), "--model-dir", models().string()}, env,
            dir_.path() / "stderr.txt");
        const auto line = server.read_line(60s);
        EXPECT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(30s), 0);
        return read_file(dir_.path() / "stderr.txt");
    }

    TempDir dir_;
};

TEST_F(ModelsAtStart, SweepsExactlyTheStaleLeftoversAndLogsTheirTotal) {
    std::filesystem::create_directories(models() / "tree.unpacking");
    // The sizes make the total telling: 100 + 20 + 4000 = 4120 is reached only when the fresh 3
    // bytes and the 5 of notes.txt are left out.
    write_file(models() / "tree.unpacking" / "f", 100);
    // Just written and still swept, unlike the fresh ggml-large-v3.bin.part: age protects only a
    // partial file whose name the server knows.
    write_file(models() / "stranger.part", 20);
    write_file(models() / "ggml-large-v3.bin.part", 3);  // fresh: resumed by the next install
    write_file(models() / "ggml-large-v3-turbo-q8_0.bin.part", 4000);
    age_days(models() / "ggml-large-v3-turbo-q8_0.bin.part", 31);
    write_file(models() / "notes.txt", 5);

    const auto log = run_until_ready();

    EXPECT_THAT(log, HasSubstr("INFO velmarin_server: reclaimed the disk that interrupted "
                               "transfers were holding bytes=4120\n"));
    EXPECT_THAT(log, HasSubstr("swept an interrupted transfer file=stranger.part bytes=20"));
    EXPECT_FALSE(std::filesystem::exists(models() / "tree.unpacking"));
    EXPECT_FALSE(std::filesystem::exists(models() / "stranger.part"));
    EXPECT_FALSE(std::filesystem::exists(models() / "ggml-large-v3-turbo-q8_0.bin.part"));
    EXPECT_TRUE(std::filesystem::exists(models() / "ggml-large-v3.bin.part"));
    EXPECT_TRUE(std::filesystem::exists(models() / "notes.txt"));
}

TEST_F(ModelsAtStart, NothingToSweepLogsNothing) {
    std::filesystem::create_directories(models());
    const auto log = run_until_ready();
    EXPECT_THAT(log, Not(HasSubstr("reclaimed the disk")));
}

TEST_F(ModelsAtStart, ATestCatalogueNamesTheFilesItKnows) {
    std::filesystem::create_directories(models());
    write_file(models() / "speech-under-test.bin", 10);
    const auto catalogue = dir_.path() / "catalogue.json";
    // The entry's file name and its size of 10 bytes match the file written above, so the server
    // reports the model as available.
    std::ofstream(catalogue) << R"([{"id": "entry-under-test", "file_name": "speech-under-test.bin",
        "urls": [], "sha256": "00", "size_bytes": 10, "kind": 0}])";

    const auto log = run_until_ready({{"VELMARIN_TEST_CATALOGUE", catalogue.string()}});

    EXPECT_THAT(log, HasSubstr("WARN velmarin_server: using a test catalogue instead of the "
                               "built-in one\n"));
    EXPECT_THAT(log, HasSubstr("model available id=entry-under-test engine=whisper.cpp"));
}

TEST_F(ModelsAtStart, ABadTestCatalogueEndsStartUp) {
    const auto catalogue = dir_.path() / "catalogue.json";
    // Valid JSON, but the id is a number and the other fields are absent, so it is the content
    // that is refused and not the syntax.
    std::ofstream(catalogue) << "[{\"id\": 3}]";
    ServerProcess server({"--sidecar", "--data-dir", data().string()},
                         {{"VELMARIN_TEST_CATALOGUE", catalogue.string()},
                          {"VELMARIN_SIDECAR_TOKEN", "t"},
                          {"NO_COLOR", "1"}},
                         dir_.path() / "stderr.txt");
    // No readiness line is awaited and no signal sent; the exit code 1 is the server's own.
    EXPECT_EQ(server.wait_exit(60s), 1);
    EXPECT_THAT(read_file(dir_.path() / "stderr.txt"), HasSubstr("is not a catalogue"));
}

}  // namespace
}  // namespace velmarin::e2e

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/daily_file.hpp"
#include "server/logging.hpp"
#include "server/private_dirs.hpp"
#include "server/secrets.hpp"

namespace velmarin::server {
namespace {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmarin-logging-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(Colour, OnUnlessNoColorHoldsSomething) {
    EXPECT_TRUE(colour_from_env(std::nullopt));
    EXPECT_TRUE(colour_from_env(std::string()));
    EXPECT_FALSE(colour_from_env(std::string("1")));
}

TEST_F(Scratch, TheFileGetsExactlyTheConsolesBytes) {
    ServerLogger logger(LogFilter::info(), false);
    fs::create_directories(dir_);
    auto writer = DailyFileWriter::open(dir_);
    ASSERT_TRUE(writer);
    logger.publish_file(std::move(*writer));
    logger.write(domain::log::Level::Warn, "velmarin_server", "hello\nworld",
                 std::vector<domain::log::Field>{{"path", "a\nb"}});
    ASSERT_TRUE(logger.flush(std::chrono::seconds(5)));
    std::ifstream in(dir_ / daily_file_name(std::chrono::system_clock::now()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().ends_with(" WARN velmarin_server: hello\\nworld path=a\\nb\n"))
        << text.str();
    EXPECT_FALSE(logger.enabled(domain::log::Level::Debug, "velmarin_server"));
}

TEST_F(Scratch, PrivateDirectoriesAreTheOwnersAlone) {
    auto nested = dir_ / "data" / "logs";
    ASSERT_FALSE(create_private_directories(nested));
    for (const auto& dir : {dir_, dir_ / "data", nested}) {
        struct stat info {};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_FALSE(create_private_directories(nested));
    std::ofstream(dir_ / "file").close();
    EXPECT_TRUE(create_private_directories(dir_ / "file" / "below"));
}

TEST(ProcessSecrets, AreTakenOutOfTheEnvironment) {
    ::setenv("VELMARIN_SIDECAR_TOKEN", "tok", 1);
    auto secrets = take_process_secrets();
    EXPECT_EQ(secrets.sidecar_token, "tok");
    EXPECT_EQ(std::getenv("VELMARIN_SIDECAR_TOKEN"), nullptr);
    EXPECT_FALSE(take_process_secrets().sidecar_token);
}

}  // namespace
}  // namespace velmarin::server

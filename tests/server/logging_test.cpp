#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/daily_file.hpp"
#include "server/logging.hpp"
#include "server/secrets.hpp"
#include "testing/support/wait.hpp"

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
    EXPECT_TRUE(colour_from_env(std::string("\xff")));
    EXPECT_TRUE(colour_from_env(std::string("1\xc3")));
}

TEST_F(Scratch, TheFileGetsExactlyTheConsolesBytes) {
    ServerLogger logger(LogFilter::info(), false);
    fs::create_directories(dir_);
    auto writer = DailyFileWriter::open(dir_);
    ASSERT_TRUE(writer);
    logger.publish_file(std::move(*writer));
    logger.write(domain::log::Level::Warn, "velmarin_server", "hello\nworld",
                 std::vector<domain::log::Field>{{"path", "a\nb"}});
    ASSERT_TRUE(logger.flush(velmarin::testing::kEventLimit));
    std::ifstream in(dir_ / daily_file_name(std::chrono::system_clock::now()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().ends_with(" WARN velmarin_server: hello\\nworld path=a\\nb\n"))
        << text.str();
    EXPECT_FALSE(logger.enabled(domain::log::Level::Debug, "velmarin_server"));
}

TEST(ProcessSecrets, AreTakenOutOfTheEnvironment) {
    ::setenv("VELMARIN_SIDECAR_TOKEN", "tok", 1);
    ::setenv("VELMARIN_DB_KEY", " key\n", 1);
    auto secrets = take_process_secrets();
    EXPECT_EQ(secrets.sidecar_token, "tok");
    EXPECT_EQ(secrets.database_key, " key\n");
    EXPECT_EQ(std::getenv("VELMARIN_SIDECAR_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("VELMARIN_DB_KEY"), nullptr);
    auto again = take_process_secrets();
    EXPECT_FALSE(again.sidecar_token);
    EXPECT_FALSE(again.database_key);
}

}  // namespace
}  // namespace velmarin::server

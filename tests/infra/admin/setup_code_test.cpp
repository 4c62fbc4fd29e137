/*
 * These tests exercise the setup code through the file it keeps in a directory: each makes or
 * reuses the code there, then compares the file's text and mode with what the returned object
 * matches. Every test gets a fresh directory, removed afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "infra/admin/setup_code.hpp"

namespace velmarin::infra::admin {
namespace {

namespace fs = std::filesystem;

class SetupCodeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // directories.
        dir_ = fs::temp_directory_path() /
               ("setup-code-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file_text() const {
        std::ifstream in(dir_ / SetupCode::kFileName);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    unsigned mode() const {
        // lstat reports on the entry itself, so a link would show its own mode and not its
        // target's.
        struct stat info {};
        ::lstat((dir_ / SetupCode::kFileName).c_str(), &info);
        return info.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(SetupCodeFile, IsMadePrivateWith128RandomBitsInHex) {
    auto code = SetupCode::make_or_reuse(dir_);
    ASSERT_TRUE(code) << code.error();
    auto text = file_text();
    // 32 hex digits of 4 bits each make the 128 bits; the newline belongs to the file, not to the
    // code.
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}\n"))) << text;
    EXPECT_EQ(mode(), 0600u);
    EXPECT_TRUE(code->matches(text.substr(0, 32)));
    // Only the whole code matches: a prefix, an extra digit and empty input are all refused.
    EXPECT_FALSE(code->matches(text.substr(0, 31)));
    EXPECT_FALSE(code->matches(text.substr(0, 32) + "0"));
    EXPECT_FALSE(code->matches(""));
}

TEST_F(SetupCodeFile, ASoundFileIsKeptAcrossStarts) {
    ASSERT_TRUE(SetupCode::make_or_reuse(dir_));
    auto first = file_text();
    auto again = SetupCode::make_or_reuse(dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ(file_text(), first);
    EXPECT_TRUE(again->matches(first.substr(0, 32)));
}

TEST_F(SetupCodeFile, AFileOthersCanReadOrALinkIsReplacedNotFollowed) {
    { std::ofstream(dir_ / SetupCode::kFileName) << "0123456789abcdef0123456789abcdef\n"; }
    // The content is well formed, so only the mode, readable by others, can cause the replacement.
    fs::permissions(dir_ / SetupCode::kFileName, fs::perms(0644));
    auto replaced = SetupCode::make_or_reuse(dir_);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->matches("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(mode(), 0600u);

    fs::remove(dir_ / SetupCode::kFileName);
    { std::ofstream(dir_ / "elsewhere") << "kept"; }
    fs::create_symlink(dir_ / "elsewhere", dir_ / SetupCode::kFileName);
    ASSERT_TRUE(SetupCode::make_or_reuse(dir_));
    EXPECT_FALSE(fs::is_symlink(dir_ / SetupCode::kFileName));
    std::ifstream elsewhere(dir_ / "elsewhere");
    std::string kept;
    elsewhere >> kept;
    // The link was replaced without writing through it to its target.
    EXPECT_EQ(kept, "kept");

    SetupCode::remove(dir_);
    EXPECT_FALSE(fs::exists(dir_ / SetupCode::kFileName));
}

}  // namespace
}  // namespace velmarin::infra::admin

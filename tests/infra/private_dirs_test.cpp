/*
 * Checks that create_private_directories gives the directories it makes mode 0700, leaves the mode
 * of an existing one alone, and reports an error when a plain file stands in the path.
 */
#include "infra/private_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace velmarin::infra {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type, so a directory's 040700 compares equal to 0700.
    return info.st_mode & 0777;
}

class PrivateDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmarin-private-dirs-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PrivateDirs, NewDirectoriesAreTheOwnersAloneAndOldOnesKeepTheirMode) {
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    auto nested = dir_ / "data" / "logs";
    // The result tests true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(create_private_directories(nested));
    EXPECT_EQ(mode_of(dir_), 0755u);
    EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_FALSE(create_private_directories(nested));
    std::ofstream(dir_ / "file").close();
    EXPECT_TRUE(create_private_directories(dir_ / "file" / "below"));
}

}  // namespace
}  // namespace velmarin::infra

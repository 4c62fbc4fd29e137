/*
 * Checks the space FileSystemSpace reports for a path against statvfs, or against its own answer
 * for another path on the same volume. The fixture supplies a real directory to ask about. Paths
 * that do not exist are expected to answer from an existing ancestor, and an empty path with
 * nothing.
 */
#include "app/port/disk_space.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmarin::app::FileSystemSpace;

namespace fs = std::filesystem;

class DiskSpaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's directory.
        dir_ = fs::temp_directory_path() / ("velmarin-disk-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DiskSpaceTest, AnswersTheVolumesFiguresFromItsStatistics) {
    struct statvfs stats {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &stats), 0);
    // POSIX counts f_blocks in units of f_frsize; f_bsize stands in when that is reported as zero.
    const auto unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;

    const auto space = FileSystemSpace().space(dir_);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->total, static_cast<std::uint64_t>(stats.f_blocks) * unit);
    // Free space can change between the two calls, so it is only bounded, while the total is
    // compared exactly.
    EXPECT_LE(space->available, space->total);
    EXPECT_GT(space->total, 0U);
}

TEST_F(DiskSpaceTest, APathThatDoesNotExistYetAnswersForItsNearestExistingAncestor) {
    const FileSystemSpace disk;
    const auto missing = disk.space(dir_ / "models" / "not" / "yet");
    const auto existing = disk.space(dir_);
    ASSERT_TRUE(missing.has_value());
    ASSERT_TRUE(existing.has_value());
    EXPECT_EQ(missing->total, existing->total);
}

TEST_F(DiskSpaceTest, ARelativePathWithNoExistingAncestorAnswersForTheWorkingDirectory) {
    const FileSystemSpace disk;
    const auto relative = disk.space("velmarin-surely-missing/data");
    const auto here = disk.space(".");
    ASSERT_TRUE(relative.has_value());
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(relative->total, here->total);
}

TEST_F(DiskSpaceTest, AnEmptyPathAnswersNothing) {
    EXPECT_EQ(FileSystemSpace().space(""), std::nullopt);
}

}  // namespace

/*
 * Checks the daily log files: their names, the two rules that delete old ones, and the writer that
 * fills them. The rules are run on directories filled with files of chosen sizes or dates, and
 * judged by the names left over. The writer tests offer lines and then flush before reading a file
 * back, since offer only queues a line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "server/daily_file.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Gives each test an empty directory, named after the process and the test so that parallel runs
// do not share one. SetUp also removes what an earlier run under the same name left behind.
class LogDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmarin-logs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file has to exist before resize_file can set its length. No content is written, which
    // keeps the large sizes used below cheap on file systems with sparse files.
    void make(const std::string& name, std::uint64_t size) {
        std::ofstream(dir_ / name).close();
        fs::resize_file(dir_ / name, size);
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(DailyFileName, IsTheUtcDate) {
    // The last second of a day still belongs to that day's file.
    EXPECT_EQ(daily_file_name(sys_days(2025y / March / 7) + 23h + 59min + 59s),
              "velmarin.2025-03-07.log");
}

TEST_F(LogDir, SizeBudgetDeletesOldestUntilWithinBudget) {
    // The logs add up to 70 MiB. Deleting the oldest leaves 30, and deletion stops there. The 500
    // MiB of other.txt are not counted, or the remaining logs would have gone too.
    make("velmarin.2025-01-01.log", 40 * MiB);
    make("velmarin.2025-01-02.log", 20 * MiB);
    make("velmarin.2025-01-03.log", 10 * MiB);
    make("other.txt", 500 * MiB);
    apply_size_budget(dir_);
    EXPECT_EQ(names(), (std::set<std::string>{"velmarin.2025-01-02.log", "velmarin.2025-01-03.log",
                                              "other.txt"}));
}

TEST_F(LogDir, SizeBudgetKeepsExactlyTheBudgetAndDeletesAnOversizedNewestFile) {
    // 32 + 32 = 64 MiB is kept whole, so a total equal to the budget is still within it.
    make("velmarin.2025-01-01.log", 32 * MiB);
    make("velmarin.2025-01-02.log", 32 * MiB);
    apply_size_budget(dir_);
    EXPECT_EQ(names().size(), 2u);

    // The total is now 144 MiB. Without the two older files 80 are left, still too many, so the
    // newest goes as well.
    make("velmarin.2025-01-03.log", 80 * MiB);
    apply_size_budget(dir_);
    EXPECT_EQ(names(), std::set<std::string>{});
}

TEST_F(LogDir, FileCountRuleLeavesRoomForTodaysFile) {
    // Of 20 logs the newest 13 stay, days 8 to 20, which makes 14 once today's file is added.
    for (int day = 1; day <= 20; ++day) {
        make(daily_file_name(sys_days(2025y / January / day)), 10);
    }
    make("notes.txt", 1);
    apply_file_count_rule(dir_);
    auto left = names();
    EXPECT_EQ(left.size(), 14u);  // 13 logs and notes.txt
    for (int day = 1; day <= 7; ++day) {
        EXPECT_FALSE(left.contains(daily_file_name(sys_days(2025y / January / day)))) << day;
    }
    EXPECT_TRUE(left.contains(daily_file_name(sys_days(2025y / January / 8))));
    EXPECT_TRUE(left.contains("notes.txt"));
}

TEST_F(LogDir, WriterAppendsAndMovesToTheNextDayAtMidnight) {
    auto at = [](system_clock::time_point when) { return when.time_since_epoch().count(); };
    // Atomic, so the test can move the time while the writer is open, whichever thread reads the
    // clock.
    std::atomic<system_clock::rep> now{at(sys_days(2025y / March / 7) + 23h + 59min)};
    auto clock = [&] { return system_clock::time_point(system_clock::duration(now.load())); };
    make("velmarin.2025-03-07.log", 0);
    std::ofstream(dir_ / "velmarin.2025-03-07.log") << "earlier run\n";

    auto writer = DailyFileWriter::open(dir_, clock);
    ASSERT_TRUE(writer) << writer.error();
    (*writer)->offer("before midnight\n");
    // Flushed before the clock moves, so the result does not depend on when the writer reads the
    // time.
    ASSERT_TRUE((*writer)->flush(velmarin::testing::kEventLimit));
    now = at(sys_days(2025y / March / 8) + 1s);
    (*writer)->offer("after midnight\n");
    ASSERT_TRUE((*writer)->flush(velmarin::testing::kEventLimit));

    EXPECT_EQ(read("velmarin.2025-03-07.log"), "earlier run\nbefore midnight\n");
    EXPECT_EQ(read("velmarin.2025-03-08.log"), "after midnight\n");
}

TEST_F(LogDir, WriterDropsLinesBeyondItsQueueRatherThanWaiting) {
    // The queue holds 2 lines against 1000 offers of 5 bytes each. How many get through depends on
    // timing, so the test only asks that at least one was written and at least one dropped.
    auto writer = DailyFileWriter::open(dir_, system_clock::now, 2);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 1000; ++i) {
        (*writer)->offer("line\n");
    }
    ASSERT_TRUE((*writer)->flush(velmarin::testing::kEventLimit));
    auto text = read(daily_file_name(system_clock::now()));
    EXPECT_GE(text.size(), 5u);
    EXPECT_LT(text.size(), 5000u);
}

TEST_F(LogDir, WriterReportsAFileItCannotCreate) {
    // A directory under today's file name makes opening the file fail even for root, whom
    // permissions would not stop.
    fs::create_directory(dir_ / daily_file_name(system_clock::now()));
    auto writer = DailyFileWriter::open(dir_);
    ASSERT_FALSE(writer);
    EXPECT_TRUE(writer.error().starts_with("failed to create log file: ")) << writer.error();
}

}  // namespace
}  // namespace velmarin::server

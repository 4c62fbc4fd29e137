#include "server/task_limit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace velmarin::server {
namespace {

namespace fs = std::filesystem;

// A scratch tree standing for /sys/fs/cgroup, with pids.max and pids.current where a case puts
// them.
class CgroupTree {
  public:
    CgroupTree() {
        std::string pattern = (fs::temp_directory_path() / "velmarin-cgroup-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~CgroupTree() { fs::remove_all(root_); }

    void limit(const std::string& dir, const std::string& max, const std::string& current) {
        fs::create_directories(root_ / fs::path(dir).relative_path());
        std::ofstream(root_ / fs::path(dir).relative_path() / "pids.max") << max << "\n";
        std::ofstream(root_ / fs::path(dir).relative_path() / "pids.current") << current << "\n";
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

constexpr const char* kUnified =
    "24 29 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr const char* kHybrid =
    "30 25 0:26 / /sys/fs/cgroup/unified rw,relatime shared:8 - cgroup2 cgroup2 rw\n"
    "38 25 0:33 / /sys/fs/cgroup/pids rw,relatime shared:15 - cgroup cgroup rw,pids\n"
    "39 25 0:34 / /sys/fs/cgroup/memory rw,relatime shared:16 - cgroup cgroup rw,memory\n";
// A container that sees only its own part of the host's v1 hierarchy.
constexpr const char* kContainerV1 =
    "40 25 0:33 /docker/abc /sys/fs/cgroup/pids ro,relatime - cgroup cgroup rw,pids\n";

TEST(CgroupTaskLimit, TakesTheCgroupOrAncestorThatLeavesTheLeastRoom) {
    struct Case {
        std::string name;
        std::string self_cgroup;
        std::string mountinfo;
        std::map<std::string, std::pair<std::string, std::string>> files;  // dir: max, current
        std::optional<TaskLimit> expected;
    };
    const Case cases[] = {
        {.name = "a service's own TasksMax",
         .self_cgroup = "0::/system.slice/velmarin.service\n",
         .mountinfo = kUnified,
         .files = {{"/sys/fs/cgroup/system.slice/velmarin.service", {"400", "31"}},
                   {"/sys/fs/cgroup/system.slice", {"max", "900"}}},
         .expected = TaskLimit{.set_by = "pids.max of the cgroup /system.slice/velmarin.service",
                               .limit = 400,
                               .counted = 31}},
        {.name = "a fuller slice above binds first",
         .self_cgroup = "0::/system.slice/velmarin.service\n",
         .mountinfo = kUnified,
         .files = {{"/sys/fs/cgroup/system.slice/velmarin.service", {"400", "31"}},
                   {"/sys/fs/cgroup/system.slice", {"1000", "950"}}},
         .expected =
             TaskLimit{
                 .set_by = "pids.max of the cgroup /system.slice", .limit = 1000, .counted = 950}},
        {.name = "max everywhere",
         .self_cgroup = "0::/user.slice\n",
         .mountinfo = kUnified,
         .files = {{"/sys/fs/cgroup/user.slice", {"max", "12"}}},
         .expected = std::nullopt},
        {.name = "a container's namespace root",
         .self_cgroup = "0::/\n",
         .mountinfo = kUnified,
         .files = {{"/sys/fs/cgroup", {"2048", "7"}}},
         .expected = TaskLimit{.set_by = "pids.max of the cgroup /", .limit = 2048, .counted = 7}},
        {.name = "v1's pids hierarchy beside an empty unified one",
         .self_cgroup = "12:pids:/box\n4:memory:/box\n0::/box\n",
         .mountinfo = kHybrid,
         .files = {{"/sys/fs/cgroup/pids/box", {"300", "20"}}},
         .expected =
             TaskLimit{.set_by = "pids.max of the cgroup /box", .limit = 300, .counted = 20}},
        {.name = "v1 mounted from inside the host's hierarchy",
         .self_cgroup = "12:pids:/docker/abc\n",
         .mountinfo = kContainerV1,
         .files = {{"/sys/fs/cgroup/pids", {"500", "40"}}},
         .expected = TaskLimit{.set_by = "pids.max of the cgroup /", .limit = 500, .counted = 40}},
        {.name = "no pids controller mounted",
         .self_cgroup = "4:memory:/box\n",
         .mountinfo = "39 25 0:34 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         .files = {},
         .expected = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CgroupTree tree;
        for (const auto& [dir, values] : c.files) {
            tree.limit(dir, values.first, values.second);
        }
        const auto found = cgroup_task_limit(c.self_cgroup, c.mountinfo, tree.root());
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->set_by, c.expected->set_by);
            EXPECT_EQ(found->limit, c.expected->limit);
            EXPECT_EQ(found->counted, c.expected->counted);
        }
    }
}

TEST(CallThreadLimits, NeverPromiseCallsTheRoomTheServersOwnThreadsNeed) {
    const auto open = call_thread_limits(std::nullopt, 8);
    EXPECT_FALSE(open.call_threads);
    EXPECT_EQ(open.health_watches, 100u);

    for (std::uint64_t limit : {0u, 50u, 300u, 400u, 1000u, 4915u, 100000u}) {
        for (std::uint64_t counted : {0u, 31u, 350u}) {
            for (unsigned processors : {1u, 8u, 64u}) {
                SCOPED_TRACE(std::to_string(limit) + " tasks, " + std::to_string(counted) +
                             " counted, " + std::to_string(processors) + " processors");
                const TaskLimit task_limit{.set_by = "test", .limit = limit, .counted = counted};
                const auto sized = call_thread_limits(task_limit, processors);
                ASSERT_TRUE(sized.call_threads);
                const auto threads = std::uint64_t(*sized.call_threads);
                // A few threads always, so the server still answers somebody.
                EXPECT_GE(threads, 16u);
                // Watches keep at least half of the calls' threads free for workstations.
                EXPECT_GE(sized.health_watches, 1u);
                EXPECT_LE(sized.health_watches, 100u);
                EXPECT_LE(sized.health_watches * 2, threads);
                // Unless the limit is tight, calls and their helper threads fit beside a reserve
                // of at least the admin surface's connections and the peer listener's calls.
                if (!sized.tight) {
                    EXPECT_LE(2 * threads + 128 + 32, task_limit.room());
                }
            }
        }
    }
    const auto tight = call_thread_limits(TaskLimit{.set_by = "t", .limit = 200, .counted = 30}, 8);
    EXPECT_TRUE(tight.tight);
    const auto roomy =
        call_thread_limits(TaskLimit{.set_by = "t", .limit = 4915, .counted = 30}, 8);
    EXPECT_FALSE(roomy.tight);
    EXPECT_EQ(roomy.health_watches, 100u);
}

}  // namespace
}  // namespace velmarin::server

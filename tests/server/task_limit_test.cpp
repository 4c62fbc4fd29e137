/*
 * Checks how the server finds out how many tasks the system lets it have and how many threads it
 * may then give to calls. cgroup_task_limit and kernel_task_limit each read system text and give
 * the limit that leaves the least room, or nothing; nproc_binds tells whether the per-user process
 * limit applies at all. call_thread_limits turns such a TaskLimit into a number of call threads.
 * The system's files are passed in as strings or built in a scratch tree, so the results don't
 * depend on the machine.
 */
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
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
        // root_ copies the result before that string goes.
        std::string pattern = (fs::temp_directory_path() / "velmarin-cgroup-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~CgroupTree() { fs::remove_all(root_); }

    // The leading slash must go before joining: an absolute right-hand path would replace root_
    // and the files would be written to the real /sys/fs/cgroup. With relative_path,
    // "/sys/fs/cgroup/pids" lands at sys/fs/cgroup/pids under the scratch root.
    void limit(const std::string& dir, const std::string& max, const std::string& current) {
        fs::create_directories(root_ / fs::path(dir).relative_path());
        std::ofstream(root_ / fs::path(dir).relative_path() / "pids.max") << max << "\n";
        std::ofstream(root_ / fs::path(dir).relative_path() / "pids.current") << current << "\n";
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the fifth
// is where; the file system type follows the lone dash. Here the whole hierarchy is at
// /sys/fs/cgroup.
constexpr const char* kUnified =
    "24 29 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// Both kinds are mounted side by side, and the pids controller belongs to a v1 mount. The limit
// must then be looked up through the pids line of the process's cgroup file, not through its "0::"
// line.
constexpr const char* kHybrid =
    "30 25 0:26 / /sys/fs/cgroup/unified rw,relatime shared:8 - cgroup2 cgroup2 rw\n"
    "38 25 0:33 / /sys/fs/cgroup/pids rw,relatime shared:15 - cgroup cgroup rw,pids\n"
    "39 25 0:34 / /sys/fs/cgroup/memory rw,relatime shared:16 - cgroup cgroup rw,memory\n";
// A container that sees only its own part of the host's v1 hierarchy.
constexpr const char* kContainerV1 =
    "40 25 0:33 /docker/abc /sys/fs/cgroup/pids ro,relatime - cgroup cgroup rw,pids\n";

// Room is the limit less what is counted, and it is compared over the process's own cgroup and
// those above it. In the second case the service leaves 400 - 31 = 369 tasks but its slice only
// 1000 - 950 = 50, so the slice is the one reported, although its limit is the larger number. A
// "max" sets no limit.
TEST(CgroupTaskLimit, TakesTheCgroupOrAncestorThatLeavesTheLeastRoom) {
    struct Case {
        std::string name;
        std::string self_cgroup;
        std::string mountinfo;
        std::map<std::string, std::pair<std::string, std::string>> files;  // dir: max, current
        std::optional<TaskLimit> expected;
    };
    // Names in set_by are paths as seen from the mount, not from the host. In the container case
    // the process is in /docker/abc and the mount starts at /docker/abc, so nothing is left of the
    // path but "/", and the files are read at the mount point itself. Having no pids controller,
    // like having "max" everywhere, gives no limit and is not an error.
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
        // Each case gets its own tree, so no pids file of an earlier case can turn up as an
        // ancestor's limit in a later one.
        CgroupTree tree;
        for (const auto& [dir, values] : c.files) {
            tree.limit(dir, values.first, values.second);
        }
        const auto found = cgroup_task_limit(c.self_cgroup, c.mountinfo, tree.root());
        // This has to be an ASSERT: the lines below dereference both values once one of them is
        // known to be there.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->set_by, c.expected->set_by);
            EXPECT_EQ(found->limit, c.expected->limit);
            EXPECT_EQ(found->counted, c.expected->counted);
        }
    }
}

TEST(CallThreadLimits, NeverPromiseCallsTheRoomTheServersOwnThreadsNeed) {
    // Where nothing binds, the server's own most holds.
    const auto open = call_thread_limits(std::nullopt, 8);
    EXPECT_EQ(open.call_threads, kMostCallThreads);
    EXPECT_TRUE(open.at_most);
    EXPECT_FALSE(open.tight);

    // The sweep checks rules that must hold for any input rather than exact sizes. It includes a
    // limit of zero and pairs such as 50 tasks with 350 already counted, where a plain subtraction
    // of the unsigned numbers would wrap round to an enormous room.
    for (std::uint64_t limit : {0u, 50u, 300u, 400u, 1000u, 4915u, 100000u, 4194304u}) {
        for (std::uint64_t counted : {0u, 31u, 350u}) {
            for (unsigned processors : {1u, 8u, 64u}) {
                SCOPED_TRACE(std::to_string(limit) + " tasks, " + std::to_string(counted) +
                             " counted, " + std::to_string(processors) + " processors");
                const TaskLimit task_limit{.set_by = "test", .limit = limit, .counted = counted};
                const auto sized = call_thread_limits(task_limit, processors);
                const auto threads = std::uint64_t(sized.call_threads);
                // A few threads always, so the server still answers somebody; never more than
                // the server's own most, however roomy the limit.
                EXPECT_GE(threads, 16u);
                EXPECT_LE(threads, std::uint64_t(kMostCallThreads));
                // at_most says that the server's own most set the number, so it must be true
                // exactly when that number is reached.
                EXPECT_EQ(sized.at_most, threads == std::uint64_t(kMostCallThreads));
                // Unless the limit is tight, calls and their helper threads fit beside a reserve
                // of at least the admin surface's connections and the peer listener's calls.
                if (!sized.tight) {
                    // With the least number of call threads this comes to 2 * 16 + 128 + 32 = 192,
                    // so a limit that leaves less room than that has to be reported as tight.
                    EXPECT_LE(2 * threads + 128 + 32, task_limit.room());
                }
            }
        }
    }
    // The room is 200 - 30 = 170, below the 192 that even 16 call threads with their helpers and
    // the reserve would need.
    const auto tight = call_thread_limits(TaskLimit{.set_by = "t", .limit = 200, .counted = 30}, 8);
    EXPECT_TRUE(tight.tight);
    // The room is 4,885. Less 256 and halved, that would allow 2,314 call threads, so here the
    // server's own most is what holds.
    const auto roomy =
        call_thread_limits(TaskLimit{.set_by = "t", .limit = 4915, .counted = 30}, 8);
    EXPECT_FALSE(roomy.tight);
    EXPECT_TRUE(roomy.at_most);
    // 1,170 tasks of room, 256 kept for the server's own on 8 processors, two threads a call.
    const auto binding =
        call_thread_limits(TaskLimit{.set_by = "t", .limit = 1200, .counted = 30}, 8);
    // (1,170 - 256) / 2 = 457, which stays below the server's own most, so at_most is false.
    EXPECT_EQ(binding.call_threads, 457);
    EXPECT_FALSE(binding.tight);
    EXPECT_FALSE(binding.at_most);
}

TEST(NprocBinds, OnlyRootOrACapabilityOfTheMachinesOwnNamespaceIsFree) {
    // The map seen outside any user namespace: ids from 0 on map to themselves over the whole
    // 32-bit range.
    constexpr const char* kMachine = "         0          0 4294967295\n";
    constexpr std::uint64_t kSysAdmin = std::uint64_t{1} << 21;
    constexpr std::uint64_t kSysResource = std::uint64_t{1} << 24;
    // Bits 0 to 40 are set, so both capabilities above are among them.
    constexpr std::uint64_t kAll = 0x1ffffffffff;
    struct Case {
        std::string name;
        std::uint64_t uid;
        std::uint64_t capabilities;
        std::string uid_map;
        bool binds;
    };
    // The map outweighs the rest: with any map here other than kMachine the limit binds, even for
    // uid 0 with every capability, because those powers hold only inside the namespace. With
    // kMachine, uid 0 or either one of the two capabilities is enough to be free. A map that is
    // empty or has a line too many is not taken for the machine's, so a doubtful reading ends on
    // the careful side.
    const Case cases[] = {
        {.name = "a user", .uid = 1000, .capabilities = 0, .uid_map = kMachine, .binds = true},
        {.name = "root", .uid = 0, .capabilities = kAll, .uid_map = kMachine, .binds = false},
        {.name = "root without capabilities",
         .uid = 0,
         .capabilities = 0,
         .uid_map = kMachine,
         .binds = false},
        {.name = "a user with CAP_SYS_RESOURCE",
         .uid = 1000,
         .capabilities = kSysResource,
         .uid_map = kMachine,
         .binds = false},
        {.name = "a user with CAP_SYS_ADMIN",
         .uid = 1000,
         .capabilities = kSysAdmin,
         .uid_map = kMachine,
         .binds = false},
        {.name = "a rootless container's root",
         .uid = 0,
         .capabilities = kAll,
         .uid_map = "         0       1000          1\n         1     100000      65536\n",
         .binds = true},
        {.name = "root of a namespace that maps it to root outside, and no one else",
         .uid = 0,
         .capabilities = kAll,
         .uid_map = "         0          0          1\n",
         .binds = true},
        {.name = "a container that maps the first 65536 ids to themselves",
         .uid = 0,
         .capabilities = kAll,
         .uid_map = "         0          0      65536\n",
         .binds = true},
        {.name = "a user inside a namespace",
         .uid = 1000,
         .capabilities = 0,
         .uid_map = "      1000       1000          1\n",
         .binds = true},
        {.name = "no map readable", .uid = 0, .capabilities = kAll, .uid_map = "", .binds = true},
        {.name = "the machine's map twice over",
         .uid = 0,
         .capabilities = kAll,
         .uid_map = std::string(kMachine) + kMachine,
         .binds = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nproc_binds(c.uid, c.capabilities, c.uid_map), c.binds);
    }
}

// Both limits are held against the same task count, the number after the slash in loadavg's fourth
// field, so the smaller limit is also the one with the least room.
TEST(KernelTaskLimit, TakesWhicheverOfThreadsMaxAndPidMaxLeavesTheLeastRoom) {
    struct Case {
        std::string name;
        std::string threads_max;
        std::string pid_max;
        std::string loadavg;
        std::optional<TaskLimit> expected;
    };
    // In the first case 10/212 counts 212 tasks, which leaves 32768 - 212 = 32556 under pid_max.
    // Text that isn't a number, whether empty or "many", drops that limit alone and the other
    // still holds. An unreadable loadavg doesn't drop the limit: it is kept with a count of zero.
    const Case cases[] = {
        {.name = "pid_max below threads-max",
         .threads_max = "192714\n",
         .pid_max = "32768\n",
         .loadavg = "4.45 3.90 1.80 10/212 9890\n",
         .expected = TaskLimit{.set_by = "kernel.pid_max", .limit = 32768, .counted = 212}},
        {.name = "a small machine's threads-max",
         .threads_max = "3000\n",
         .pid_max = "4194304\n",
         .loadavg = "0.00 0.00 0.00 1/150 77\n",
         .expected = TaskLimit{.set_by = "kernel.threads-max", .limit = 3000, .counted = 150}},
        {.name = "only one readable",
         .threads_max = "",
         .pid_max = "4194304\n",
         .loadavg = "0.00 0.00 0.00 1/150 77\n",
         .expected = TaskLimit{.set_by = "kernel.pid_max", .limit = 4194304, .counted = 150}},
        {.name = "no task count",
         .threads_max = "3000\n",
         .pid_max = "",
         .loadavg = "garbled",
         .expected = TaskLimit{.set_by = "kernel.threads-max", .limit = 3000, .counted = 0}},
        {.name = "neither readable",
         .threads_max = "",
         .pid_max = "many",
         .loadavg = "0.00 0.00 0.00 1/150 77\n",
         .expected = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = kernel_task_limit(c.threads_max, c.pid_max, c.loadavg);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->set_by, c.expected->set_by);
            EXPECT_EQ(found->limit, c.expected->limit);
            EXPECT_EQ(found->counted, c.expected->counted);
        }
    }
}

}  // namespace
}  // namespace velmarin::server

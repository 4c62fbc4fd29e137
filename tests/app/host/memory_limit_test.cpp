/*
 * Checks how a process's memory limit is worked out from cgroup files. One test feeds texts
 * straight to the two parsers; the others lay out a pretend proc directory and cgroup mounts in a
 * scratch directory and pass its path to the lookups. The mount table written there names absolute
 * paths inside the scratch directory, so the lookups land on the test's files and not on the
 * host's. Both proc files are written before a lookup that should find groups.
 */
#include "app/host/memory_limit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/host/cgroups.hpp"

namespace velmarin::app {
namespace {

namespace fs = std::filesystem;

// 64 bits wide, so that 2048 * kMib = 2147483648, one more than a signed 32-bit int holds, does
// not overflow.
constexpr std::uint64_t kMib = std::uint64_t{1} << 20;

// A scratch directory standing for /proc/self and the cgroup file systems, removed at the end.
class Tree {
  public:
    Tree() {
        auto pattern = (fs::temp_directory_path() / "velmarin-cgroups-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `pattern`
        // holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    ~Tree() {
        // With an error code remove_all reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the test process.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    fs::path path(const std::string& below) const { return root_ / below; }
    void write(const std::string& below, const std::string& text) const {
        // Makes the missing parents, so tests can write files in any order; directories that
        // already exist are no error.
        fs::create_directories(path(below).parent_path());
        // Opening truncates, so writing a path again replaces its text. The temporary stream
        // closes at the end of the statement, which puts the text in the file before the next
        // lookup reads it.
        std::ofstream(path(below)) << text;
    }

  private:
    fs::path root_;
};

// Both parsers get the same text and must agree except on the two huge values, 2^63 - 4096 and
// 2^63 - 65536. For v2 these are ordinary numbers, for v1 they mean no limit, and since they
// differ, comparing with a single constant would miss one. Zero is a real limit, while text that
// is no plain number, such as "-1" or "12 MiB", gives none.
TEST(MemoryLimit, Texts) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> v2;
        std::optional<std::uint64_t> v1;
    };
    const std::vector<Case> cases{
        {.text = "max", .v2 = std::nullopt, .v1 = std::nullopt},
        {.text = "max\n", .v2 = std::nullopt, .v1 = std::nullopt},
        {.text = "1073741824", .v2 = 1024 * kMib, .v1 = 1024 * kMib},
        {.text = "536870912\n", .v2 = 512 * kMib, .v1 = 512 * kMib},
        {.text = "0\n", .v2 = 0, .v1 = 0},
        // What v1 shows for no limit, with pages of 4 KiB and of 64 KiB.
        {.text = "9223372036854771712\n", .v2 = 9223372036854771712U, .v1 = std::nullopt},
        {.text = "9223372036854710272", .v2 = 9223372036854710272U, .v1 = std::nullopt},
        {.text = "-1", .v2 = std::nullopt, .v1 = std::nullopt},
        {.text = "12 MiB", .v2 = std::nullopt, .v1 = std::nullopt},
        {.text = "", .v2 = std::nullopt, .v1 = std::nullopt},
        {.text = "\n", .v2 = std::nullopt, .v1 = std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limit_of_memory_max(c.text), c.v2) << "memory.max " << c.text;
        EXPECT_EQ(limit_of_memory_v1(c.text), c.v1) << "memory.limit_in_bytes " << c.text;
    }
}

// The mounts a process sees: v2 at "unified", v1's memory hierarchy mounted from inside it (as in
// a container without a cgroup namespace of its own), v1's cpu hierarchy, and a disk.
std::string mountinfo(const Tree& tree) {
    // The fourth field is the directory of the file system that is mounted, the fifth is where it
    // is mounted. Only the memory line has an optional field (shared:9) before the lone dash, so
    // the file system type has to be found from the dash and not by counting fields from the left.
    return "30 1 0:26 / " + tree.path("unified").string() + " rw - cgroup2 cgroup2 rw\n" +
           "31 1 0:27 /docker " + tree.path("memory").string() +
           " rw shared:9 - cgroup cgroup rw,memory\n" + "32 1 0:28 / " + tree.path("cpu").string() +
           " rw - cgroup cgroup rw,cpu,cpuacct\n" +
           "33 1 0:29 / /elsewhere rw - ext4 /dev/vda rw\n";
}

TEST(MemoryLimit, TheGroupsOfAProcessFromItsOwnUpToTheTopOfEachMount) {
    const Tree tree;
    tree.write("proc/mountinfo", mountinfo(tree));
    // The line with an empty controller list is the v2 group; the others name their v1
    // controllers, two of them sharing one hierarchy.
    tree.write("proc/cgroup", "5:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/outer/inner\n");
    // Flattens each group to its version and path, so that one comparison covers the version, the
    // directory and the order.
    const auto dirs = [](const std::vector<CgroupDirectory>& groups) {
        std::vector<std::string> found;
        for (const auto& group : groups) {
            found.push_back((group.v2 ? "v2 " : "v1 ") + group.dir.string());
        }
        return found;
    };
    const auto unified = tree.path("unified");
    // Innermost group first, up to the mount point, v2 ahead of v1. The memory mount shows /docker
    // as its top, so that prefix is taken off: /docker/abc becomes memory/abc, and the walk ends
    // at memory. The group directories were never created; they are listed all the same.
    EXPECT_EQ(dirs(cgroups_of(tree.path("proc"), "memory")),
              (std::vector<std::string>{
                  "v2 " + (unified / "outer" / "inner").string(),
                  "v2 " + (unified / "outer").string(),
                  "v2 " + unified.string(),
                  "v1 " + (tree.path("memory") / "abc").string(),
                  "v1 " + tree.path("memory").string(),
              }));
    // The cpu hierarchy is mounted from its root, so /docker stays in the path and there is one
    // more level than for memory.
    EXPECT_EQ(dirs(cgroups_of(tree.path("proc"), "cpu")),
              (std::vector<std::string>{
                  "v2 " + (unified / "outer" / "inner").string(),
                  "v2 " + (unified / "outer").string(),
                  "v2 " + unified.string(),
                  "v1 " + (tree.path("cpu") / "docker" / "abc").string(),
                  "v1 " + (tree.path("cpu") / "docker").string(),
                  "v1 " + tree.path("cpu").string(),
              }));
    // A proc directory that does not exist gives no groups rather than an error.
    EXPECT_TRUE(cgroups_of(tree.path("nowhere"), "memory").empty());
}

TEST(MemoryLimit, TheTightestLimitUpTheHierarchy) {
    const Tree tree;
    const auto proc = tree.path("proc");
    tree.write("proc/mountinfo", mountinfo(tree));
    tree.write("proc/cgroup", "5:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/outer/inner\n");
    EXPECT_EQ(memory_limit_of(proc), std::nullopt) << "no files, no limit";

    // A service unit's limit below its slice's: the unit's binds.
    tree.write("unified/outer/memory.max", "4294967296\n");
    tree.write("unified/outer/inner/memory.max", "2147483648\n");
    EXPECT_EQ(memory_limit_of(proc), 2048 * kMib);
    // The slice's tighter: it binds the unit too.
    tree.write("unified/outer/memory.max", "1073741824\n");
    // The unit's own 2 GiB is still in place, so the 1 GiB can only come from the level above.
    EXPECT_EQ(memory_limit_of(proc), 1024 * kMib);

    // v1: the container's group unlimited, its parent (the mount's top) tighter than v2's; a
    // limit in the cpu hierarchy is no memory limit.
    tree.write("unified/outer/memory.max", "max\n");
    tree.write("unified/outer/inner/memory.max", "max\n");
    tree.write("memory/abc/memory.limit_in_bytes", "9223372036854771712\n");
    tree.write("cpu/docker/abc/memory.limit_in_bytes", "1048576\n");
    // Were the cpu hierarchy's file counted, the answer would be 1 MiB.
    EXPECT_EQ(memory_limit_of(proc), std::nullopt);
    tree.write("memory/memory.limit_in_bytes", "805306368\n");
    // 805306368 bytes are 768 MiB, found one level above the process's own v1 group.
    EXPECT_EQ(memory_limit_of(proc), 768 * kMib);
}

}  // namespace
}  // namespace velmarin::app

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::server {

// A limit on the tasks (threads and processes) this process may start, and how many tasks it
// already counts.
struct TaskLimit {
    std::string set_by;  // for the log: "RLIMIT_NPROC" or the cgroup that sets pids.max
    std::uint64_t limit = 0;
    std::uint64_t counted = 0;

    // How many more tasks may start under it.
    std::uint64_t room() const { return counted < limit ? limit - counted : 0; }
};

// RLIMIT_NPROC as the kernel applies it to this process: it counts every task of the real user,
// not only this process's. None when it does not bind or is unlimited.
std::optional<TaskLimit> user_task_limit();

// Whether RLIMIT_NPROC binds a process of real user `uid` with the effective capabilities
// `capabilities` (CapEff's bits) in the user namespace that `uid_map` (the text of
// /proc/self/uid_map) describes. It does not bind root of the machine's own user namespace, nor
// a process with CAP_SYS_RESOURCE or CAP_SYS_ADMIN there; root of any other namespace (a rootless
// container) is still held to the limit of the user outside, whatever its capabilities inside.
bool nproc_binds(std::uint64_t uid, std::uint64_t capabilities, std::string_view uid_map);

// The machine's own limits on tasks, kernel.threads-max and kernel.pid_max (the texts of their
// /proc/sys files), whichever leaves the least room beside the tasks that exist (the fourth field
// of /proc/loadavg, "running/existing"). None when neither can be read.
std::optional<TaskLimit> kernel_task_limit(std::string_view threads_max, std::string_view pid_max,
                                           std::string_view loadavg);

// The pids controller's limit on this process's cgroup and every cgroup above it, whichever
// leaves the least room; cgroup v2, and v1's pids hierarchy. `self_cgroup` and `mountinfo` are
// the texts of /proc/self/cgroup and /proc/self/mountinfo; `root` is put before every mount point
// (empty but for tests). None when no pids.max binds ("max" everywhere, or none readable).
std::optional<TaskLimit> cgroup_task_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                           const std::filesystem::path& root = {});

// The limit of the user's, the cgroups' and the kernel's that leaves the least room, read from
// this process's /proc.
std::optional<TaskLimit> tightest_task_limit();

// The most threads the main listener's calls take when no limit binds lower: a practice's
// workstations hold a few hundred calls at the very most, and a client that opens thousands of
// streams must not make the server start thousands of threads.
inline constexpr int kMostCallThreads = 512;

// What the main listener's calls may hold.
struct CallThreadLimits {
    int call_threads = 0;
    // The task limit leaves less room than the server keeps for its own threads.
    bool tight = false;
    // No limit binds lower than the server's own most.
    bool at_most = false;
};

// Sizes the calls' threads to fit under `limit`, keeping room for the server's own threads on a
// machine with `processors`, and never above kMostCallThreads.
CallThreadLimits call_thread_limits(const std::optional<TaskLimit>& limit, unsigned processors);

}  // namespace velmarin::server

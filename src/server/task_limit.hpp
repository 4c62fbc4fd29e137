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
// not only this process's, and does not bind root or a process with CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN. None when it does not bind or is unlimited.
std::optional<TaskLimit> user_task_limit();

// The pids controller's limit on this process's cgroup and every cgroup above it, whichever
// leaves the least room; cgroup v2, and v1's pids hierarchy. `self_cgroup` and `mountinfo` are
// the texts of /proc/self/cgroup and /proc/self/mountinfo; `root` is put before every mount point
// (empty but for tests). None when no pids.max binds ("max" everywhere, or none readable).
std::optional<TaskLimit> cgroup_task_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                           const std::filesystem::path& root = {});

// The limit of the two that leaves the least room, read from this process's /proc.
std::optional<TaskLimit> tightest_task_limit();

// What the main listener's calls may hold.
struct CallThreadLimits {
    // Threads for gRPC calls; none when no task limit binds, and gRPC's own default holds.
    std::optional<int> call_threads;
    std::size_t health_watches = 0;
    // The task limit leaves less room than the server keeps for its own threads.
    bool tight = false;
};

// Sizes the calls' threads to fit under `limit`, keeping room for the server's own threads on a
// machine with `processors`.
CallThreadLimits call_thread_limits(const std::optional<TaskLimit>& limit, unsigned processors);

}  // namespace velmarin::server

#include "server/task_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace velmarin::server {

namespace {

// The capabilities that lift RLIMIT_NPROC (their bit numbers in CapEff).
constexpr int kCapSysAdmin = 21;
constexpr int kCapSysResource = 24;

// Room kept for the server's own threads, which are not gRPC calls: the admin surface's 128
// connections, the peer listener's 32 calls, and the server's tasks with the transport's and the
// libraries' own threads.
constexpr std::uint64_t kReservedTasks = 224;
// Per processor: the decode lanes' workers with the speech runtime's compute threads, and the
// formatting runtime, a child process whose threads count against the same limits.
constexpr std::uint64_t kReservedTasksPerProcessor = 4;
// Calls keep this many threads however tight the limit: a server that refuses every call is no
// better than one that failed to start.
constexpr std::uint64_t kFewestCallThreads = 16;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint64_t> number(std::string_view text, int base = 10) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The first field after `key` in a /proc status text.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        auto end = status.find('\n', at);
        if (end == std::string_view::npos) {
            end = status.size();
        }
        auto line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(first);
        return line.substr(0, line.find_first_of(" \t"));
    }
    return std::nullopt;
}

std::uint64_t effective_capabilities() {
    const auto status = read_text("/proc/self/status");
    const auto field = status ? status_field(*status, "CapEff:") : std::nullopt;
    return (field ? number(*field, 16) : std::nullopt).value_or(0);
}

// Whether `uid_map` is the machine's own user namespace: every user id mapped to itself, as one
// line "0 0 4294967295". Any other map, or none, is a namespace inside another.
bool machine_user_namespace(std::string_view uid_map) {
    std::istringstream lines{std::string(uid_map)};
    std::vector<std::vector<std::string>> mappings;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        if (!words.empty()) {
            mappings.push_back(std::move(words));
        }
    }
    return mappings.size() == 1 && mappings[0] == std::vector<std::string>{"0", "0", "4294967295"};
}

// Every task of `uid` this process can see, as the kernel counts them against RLIMIT_NPROC.
std::uint64_t tasks_of_user(uid_t uid) {
    std::uint64_t tasks = 0;
    std::error_code error;
    // Stepped with an error code: a listing that fails part way counts what it read so far.
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (!number(name)) {
            continue;
        }
        const auto status = read_text(entry->path() / "status");
        if (!status) {
            continue;  // gone meanwhile
        }
        const auto real = status_field(*status, "Uid:");
        const auto threads = status_field(*status, "Threads:");
        if (real && threads && number(*real) == uid) {
            tasks += number(*threads).value_or(1);
        }
    }
    return tasks;
}

struct Mount {
    std::string root;  // the part of the hierarchy mounted there
    std::string point;
};

// The mounts of the cgroup v2 hierarchy ("") and of v1's pids hierarchy ("pids").
std::vector<std::pair<std::string, Mount>> cgroup_mounts(std::string_view mountinfo) {
    std::vector<std::pair<std::string, Mount>> mounts;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || std::distance(dash, words.end()) < 4) {
            continue;
        }
        const auto& type = *(dash + 1);
        const auto& options = *(dash + 3);
        const Mount mount{.root = words[3], .point = words[4]};
        if (type == "cgroup2") {
            mounts.emplace_back("", mount);
        } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
            mounts.emplace_back("pids", mount);
        }
    }
    return mounts;
}

// The limit that leaves the least room from `dir` up to `top`, both inside one mount.
std::optional<TaskLimit> tightest_in(std::filesystem::path dir, const std::filesystem::path& top,
                                     const std::string& cgroup_path) {
    std::optional<TaskLimit> tightest;
    std::string path = cgroup_path;
    for (;;) {
        const auto max = read_text(dir / "pids.max");
        const auto limit = max ? number(*max) : std::nullopt;  // "max": none here
        if (limit) {
            const auto current = read_text(dir / "pids.current");
            TaskLimit here{.set_by = "pids.max of the cgroup " + (path.empty() ? "/" : path),
                           .limit = *limit,
                           .counted = current ? number(*current).value_or(0) : 0};
            if (!tightest || here.room() < tightest->room()) {
                tightest = std::move(here);
            }
        }
        if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) {
            return tightest;
        }
        dir = dir.parent_path();
        path = path.substr(0, path.rfind('/'));
    }
}

}  // namespace

bool nproc_binds(std::uint64_t uid, std::uint64_t capabilities, std::string_view uid_map) {
    if (!machine_user_namespace(uid_map)) {
        return true;
    }
    const bool lifted =
        ((capabilities >> kCapSysAdmin) & 1) != 0 || ((capabilities >> kCapSysResource) & 1) != 0;
    return uid != 0 && !lifted;
}

std::optional<TaskLimit> kernel_task_limit(std::string_view threads_max, std::string_view pid_max,
                                           std::string_view loadavg) {
    // "0.00 0.01 0.05 1/212 9890": the tasks that exist follow the slash.
    std::optional<std::uint64_t> existing;
    std::istringstream fields{std::string(loadavg)};
    std::string field;
    int read = 0;
    while (read < 4 && fields >> field) {
        ++read;
    }
    if (const auto slash = field.find('/'); read == 4 && slash != std::string::npos) {
        existing = number(std::string_view(field).substr(slash + 1));
    }
    std::optional<TaskLimit> tightest;
    for (const auto& [name, text] :
         {std::pair{"kernel.threads-max", threads_max}, std::pair{"kernel.pid_max", pid_max}}) {
        const auto limit = number(text);
        if (!limit) {
            continue;
        }
        TaskLimit here{.set_by = name, .limit = *limit, .counted = existing.value_or(0)};
        if (!tightest || here.room() < tightest->room()) {
            tightest = std::move(here);
        }
    }
    return tightest;
}

std::optional<TaskLimit> user_task_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    if (!nproc_binds(::getuid(), effective_capabilities(),
                     read_text("/proc/self/uid_map").value_or(""))) {
        return std::nullopt;
    }
    return TaskLimit{
        .set_by = "RLIMIT_NPROC", .limit = limit.rlim_cur, .counted = tasks_of_user(::getuid())};
}

std::optional<TaskLimit> cgroup_task_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                           const std::filesystem::path& root) {
    const auto mounts = cgroup_mounts(mountinfo);
    std::optional<TaskLimit> tightest;
    std::istringstream lines{std::string(self_cgroup)};
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-id:controllers:path
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const auto controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const auto path = line.substr(second + 1);
        for (const auto& [kind, mount] : mounts) {
            const bool v2 = kind.empty() && controllers == ",," && line.starts_with("0:");
            const bool v1 = kind == "pids" && controllers.find(",pids,") != std::string::npos;
            if (!v2 && !v1) {
                continue;
            }
            // The mount shows the hierarchy from its root down; a process outside it (a path
            // the mount does not hold) is read at the mount's top.
            std::string below;
            if (mount.root == "/") {
                below = path;
            } else if (path.starts_with(mount.root + "/") || path == mount.root) {
                below = path.substr(mount.root.size());
            }
            const std::filesystem::path top =
                root.empty() ? std::filesystem::path(mount.point)
                             : root / std::filesystem::path(mount.point).relative_path();
            const auto dir = below.empty() || below == "/"
                                 ? top
                                 : top / std::filesystem::path(below).relative_path();
            auto here = tightest_in(dir, top, below == "/" ? std::string() : below);
            if (here && (!tightest || here->room() < tightest->room())) {
                tightest = std::move(here);
            }
        }
    }
    return tightest;
}

std::optional<TaskLimit> tightest_task_limit() {
    const auto cgroup_text = read_text("/proc/self/cgroup");
    const auto mountinfo = read_text("/proc/self/mountinfo");
    const auto threads_max = read_text("/proc/sys/kernel/threads-max");
    const auto pid_max = read_text("/proc/sys/kernel/pid_max");
    const auto loadavg = read_text("/proc/loadavg");
    std::optional<TaskLimit> tightest;
    for (auto& found :
         {user_task_limit(),
          cgroup_text && mountinfo ? cgroup_task_limit(*cgroup_text, *mountinfo) : std::nullopt,
          kernel_task_limit(threads_max.value_or(""), pid_max.value_or(""),
                            loadavg.value_or(""))}) {
        if (found && (!tightest || found->room() < tightest->room())) {
            tightest = found;
        }
    }
    return tightest;
}

CallThreadLimits call_thread_limits(const std::optional<TaskLimit>& limit, unsigned processors) {
    if (!limit) {
        return CallThreadLimits{.call_threads = kMostCallThreads, .tight = false, .at_most = true};
    }
    const std::uint64_t reserved =
        kReservedTasks + kReservedTasksPerProcessor * std::max(1u, processors);
    const std::uint64_t room = limit->room();
    // A call may hold a second thread beside its own while it runs (the watch on its client).
    const std::uint64_t spare = room > reserved ? (room - reserved) / 2 : 0;
    const std::uint64_t threads = std::max(spare, kFewestCallThreads);
    return CallThreadLimits{
        .call_threads = static_cast<int>(std::min<std::uint64_t>(threads, kMostCallThreads)),
        .tight = spare < kFewestCallThreads,
        .at_most = threads >= std::uint64_t(kMostCallThreads),
    };
}

}  // namespace velmarin::server

// A lone dictation through a sidecar held to some of the processors, against the bare runtime
// held the same way: pinned to the upper half beside busy loops on the lower half; pinned to the
// upper half and sent the moment the bare runtime's decode there has ended; and under a CPU quota
// of two processors in a cgroup of its own.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asr_whisper/engine.hpp"
#include "direct_decoder.hpp"
#include "sections.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kServerDefault = 0;  // no beam size sent

std::string strategy(std::uint32_t beam) {
    if (beam == kServerDefault) {
        return "the server's default beam search (no beam size sent)";
    }
    return beam == 1 ? "greedy" : "beam search of " + std::to_string(beam);
}
constexpr double kQuota = 2.0;

// A child process spinning on one processor until it is stopped, or ten minutes have passed.
class BusyLoop {
  public:
    explicit BusyLoop(std::uint32_t processor) {
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("cannot start a busy loop");
        }
        if (pid_ == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(processor, &set);
            sched_setaffinity(0, sizeof set, &set);
            ::alarm(600);
            volatile std::uint64_t spins = 0;
            while (true) {
                spins = spins + 1;
            }
        }
    }
    ~BusyLoop() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    BusyLoop(const BusyLoop&) = delete;
    BusyLoop& operator=(const BusyLoop&) = delete;

  private:
    pid_t pid_ = -1;
};

// When the sidecar's dictation is sent: 1.2 s after the bare runtime's decode, the two taking
// turns at going first, or the moment the bare runtime's decode has ended.
enum class Sent { settled, right_after };

// A lone dictation through the sidecar, from its last chunk written to the answer, and the bare
// runtime's decode of the same clip at `threads` (0: the threads the sidecar's decode just before
// had); prints both medians, their ratio against `target` and the sidecar's decodes' thread
// counts.
void lone_dictation(const SidecarClient& sidecar, const DirectDecoder& direct,
                    const std::string& pcm, const std::vector<float>& samples,
                    std::uint32_t threads, int runs, double target, std::uint32_t beam,
                    Sent sent = Sent::settled) {
    sidecar.transcribe("base", pcm, {}, beam);  // makes the model resident, keeps a state
    const auto threads_now = [&] {
        if (threads != 0) {
            return threads;
        }
        const auto counts = decode_threads(sidecar.log());
        if (counts.empty()) {
            throw std::runtime_error("the sidecar did not say how many threads its decode had");
        }
        return counts.back();
    };
    direct.decode(samples, {}, threads_now());
    std::vector<double> served;
    std::vector<double> served_call;  // the server's own timing of the runtime's call
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        const auto through_sidecar = [&] {
            // The server reads the processors' load over the last second: the bare runtime's
            // decode just before is another program's work on them, and would count for a
            // dictation that follows it before its own start says it has ended.
            if (sent == Sent::settled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            }
            const auto streamed = sidecar.transcribe("base", pcm, {}, beam);
            if (!streamed.status.ok()) {
                throw std::runtime_error("the sidecar refused the clip: " +
                                         streamed.status.error_message());
            }
            served.push_back(streamed.after_last_chunk.count());
            served_call.push_back(static_cast<double>(streamed.runtime_call.count()));
        };
        const auto straight = [&] {
            const auto count = threads_now();
            const auto started = Clock::now();
            direct.decode(samples, {}, count);
            bare.push_back(milliseconds_since(started));
        };
        if (i % 2 == 0 && sent == Sent::settled) {
            through_sidecar();
            straight();
        } else {
            straight();
            through_sidecar();
        }
    }
    const auto counts = decode_threads(sidecar.log());
    std::map<std::uint32_t, int> by_count;
    for (const auto c : counts) {
        ++by_count[c];
    }
    const double s = median(served);
    const double b = median(bare);
    std::cout << "  through the sidecar, from the last chunk written to the answer: median " << s
              << " ms (the runtime's call in it: " << median(served_call)
              << " ms); bare runtime with a kept state at "
              << (threads != 0 ? std::to_string(threads) : std::string("the sidecar's"))
              << " threads: median " << b << " ms; ratio " << std::setprecision(3) << s / b
              << std::setprecision(1) << " (target at most " << std::setprecision(2) << target
              << std::setprecision(1) << ")\n  the sidecar's decodes ran on";
    for (const auto& [count, times] : by_count) {
        std::cout << " " << count << " threads " << times << " times";
    }
    std::cout << "\n";
}

// A cgroup of the cpu controller with a quota, made for the benchmark and removed after it.
class QuotaGroup {
  public:
    // Nothing, with the reason, when none can be made here.
    static std::optional<QuotaGroup> make(const std::string& name, std::string& why) {
        if (::geteuid() != 0) {
            why = "only root may make a cgroup";
            return std::nullopt;
        }
        std::ifstream controllers("/sys/fs/cgroup/cgroup.subtree_control");
        std::string enabled;
        std::getline(controllers, enabled);
        std::error_code error;
        if (enabled.find("cpu") != std::string::npos &&
            fs::create_directory(fs::path("/sys/fs/cgroup") / name, error)) {
            QuotaGroup group(fs::path("/sys/fs/cgroup") / name, "/sys/fs/cgroup");
            std::ofstream(group.dir_ / "cpu.max")
                << static_cast<long>(kQuota * 100000) << " 100000\n";
            return group;
        }
        const fs::path v1 = "/sys/fs/cgroup/cpu";
        if (fs::exists(v1 / "cpu.cfs_quota_us") && fs::create_directory(v1 / name, error)) {
            QuotaGroup group(v1 / name, v1);
            std::ofstream(group.dir_ / "cpu.cfs_period_us") << "100000\n";
            std::ofstream(group.dir_ / "cpu.cfs_quota_us")
                << static_cast<long>(kQuota * 100000) << "\n";
            return group;
        }
        why = "no cgroup with the cpu controller can be made here (" + error.message() + ")";
        return std::nullopt;
    }

    QuotaGroup(QuotaGroup&& other) noexcept
        : dir_(std::exchange(other.dir_, {})), root_(std::move(other.root_)) {}
    QuotaGroup& operator=(QuotaGroup&&) = delete;
    ~QuotaGroup() {
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove(dir_, ignored);
        }
    }

    // This whole process into the group; its children made afterwards are born in it.
    void enter() const { move_to(dir_); }
    // Back to the top of the hierarchy, so that the group can be removed.
    void leave() const { move_to(root_); }

  private:
    QuotaGroup(fs::path dir, fs::path root) : dir_(std::move(dir)), root_(std::move(root)) {}
    static void move_to(const fs::path& dir) {
        std::ofstream procs(dir / "cgroup.procs");
        procs << ::getpid() << "\n";
        procs.flush();
        if (!procs) {
            throw std::runtime_error("cannot move the benchmark into " + dir.string());
        }
    }
    fs::path dir_;
    fs::path root_;
};

}  // namespace

void pin_process(const std::vector<std::uint32_t>& processors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const auto p : processors) {
        CPU_SET(p, &set);
    }
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (sched_setaffinity(tid, sizeof set, &set) != 0 && tid == ::gettid()) {
            throw std::runtime_error("cannot pin the benchmark to its processors");
        }
    }
}

void pinned_side_by_side(const BenchSettings& settings) {
    const auto allowance = asr::processor_allowance_now();
    if (!allowance || allowance->processors.size() < 2) {
        std::cout << "== pinned: skipped, it needs two processors or more\n\n";
        return;
    }
    const auto& all = allowance->processors;
    const auto half = all.size() / 2;
    const std::vector<std::uint32_t> lower(all.begin(), all.begin() + static_cast<long>(half));
    const std::vector<std::uint32_t> upper(all.begin() + static_cast<long>(half), all.end());
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto samples = pcm16_samples(pcm);
    std::cout << std::fixed << std::setprecision(1) << "== pinned: a sidecar and the bare runtime "
              << "on processors " << asr::processor_list(upper) << ", busy loops on "
              << asr::processor_list(lower) << "; base-sized model, " << strategy(settings.beam)
              << ", English, " << settings.dictation << " s clip, " << settings.runs
              << " runs each\n";
    std::vector<std::unique_ptr<BusyLoop>> loops;
    for (const auto p : lower) {
        loops.push_back(std::make_unique<BusyLoop>(p));
    }
    pin_process(upper);
    {
        const DirectDecoder direct(path, settings.beam);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        lone_dictation(sidecar, direct, pcm, samples, static_cast<std::uint32_t>(upper.size()),
                       settings.runs, 1.05, settings.beam);
    }
    pin_process(all);
    std::cout << "\n";
}

void after_side_by_side(const BenchSettings& settings) {
    const auto allowance = asr::processor_allowance_now();
    if (!allowance || allowance->processors.size() < 2) {
        std::cout << "== after: skipped, it needs two processors or more\n\n";
        return;
    }
    const auto& all = allowance->processors;
    const auto half = all.size() / 2;
    const std::vector<std::uint32_t> upper(all.begin() + static_cast<long>(half), all.end());
    const auto threads = static_cast<std::uint32_t>(upper.size());
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto samples = pcm16_samples(pcm);
    pin_process(upper);
    for (const auto beam : {kGreedy, kServerDefault}) {
        std::cout << std::fixed << std::setprecision(1)
                  << "== after: a sidecar pinned to processors " << asr::processor_list(upper)
                  << ", a lone dictation sent the moment the bare runtime's decode there has "
                     "ended; base-sized model, "
                  << strategy(beam) << ", English, " << settings.dictation << " s clip, "
                  << settings.runs << " runs each\n";
        const DirectDecoder direct(path, beam);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        lone_dictation(sidecar, direct, pcm, samples, threads, settings.runs, 1.10, beam,
                       Sent::right_after);
    }
    // A program that keeps running: wholly busy, its processor is left, whatever the decode.
    std::cout << "== after, beside a busy loop on processor " << upper.back()
              << ": greedy; the bare runtime at " << threads - 1 << " threads\n";
    {
        const BusyLoop loop(upper.back());
        const DirectDecoder direct(path, kGreedy);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        lone_dictation(sidecar, direct, pcm, samples, threads - 1, settings.runs, 1.10, kGreedy,
                       Sent::right_after);
        std::vector<double> all_threads;
        for (int i = 0; i < settings.runs; ++i) {
            const auto started = Clock::now();
            direct.decode(samples, {}, threads);
            all_threads.push_back(milliseconds_since(started));
        }
        std::cout << "  the bare runtime beside the loop at " << threads << " threads: median "
                  << median(all_threads) << " ms\n";
    }
    pin_process(all);
    std::cout << "\n";
}

void quiet_side_by_side(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto samples = pcm16_samples(pcm);
    std::cout << std::fixed << std::setprecision(1)
              << "== lone: a sidecar with its defaults, unpinned, and the bare runtime at the "
                 "threads the sidecar's thread budget gave its decode; base-sized model, "
              << strategy(settings.beam) << ", English, " << settings.dictation << " s clip, "
              << settings.runs << " runs each\n";
    {
        const DirectDecoder direct(path, settings.beam);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        lone_dictation(sidecar, direct, pcm, samples, 0, settings.runs, 1.05, settings.beam);
    }
    std::cout << "\n";
}

void quota_side_by_side(const BenchSettings& settings) {
    std::string why;
    auto served_group =
        QuotaGroup::make("velmarin-bench-sidecar-" + std::to_string(::getpid()), why);
    auto bare_group =
        served_group ? QuotaGroup::make("velmarin-bench-bare-" + std::to_string(::getpid()), why)
                     : std::nullopt;
    if (!served_group || !bare_group) {
        std::cout << "== quota: skipped, " << why << "\n\n";
        return;
    }
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto samples = pcm16_samples(pcm);
    std::cout << std::fixed << std::setprecision(1) << "== quota: a sidecar and the bare runtime, "
              << "each in a cgroup of its own with a CPU quota of " << kQuota
              << " processors; base-sized model, greedy, English, " << settings.dictation
              << " s clip, " << settings.runs << " runs each\n";
    {
        // The sidecar is born in its group; the benchmark, and so the bare runtime, then moves
        // to the other one.
        served_group->enter();
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        bare_group->enter();
        const DirectDecoder direct(path, kGreedy);
        lone_dictation(sidecar, direct, pcm, samples, static_cast<std::uint32_t>(kQuota),
                       settings.runs, 1.15, kGreedy);
    }
    bare_group->leave();
    std::cout << "\n";
}

}  // namespace velmarin::bench

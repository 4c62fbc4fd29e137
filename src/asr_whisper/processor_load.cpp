#include "asr_whisper/processor_load.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace velmarin::asr {
namespace {

std::optional<std::chrono::nanoseconds> own_processor_time() {
    timespec spent{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// This process's threads in state R; "<tid> (<name>) <state> ...", where the name may hold
// spaces and parentheses of its own.
std::uint32_t own_runnable_threads() {
    std::uint32_t running = 0;
    std::error_code error;
    // Stepped with an error code: a system that will not list the threads costs no decode.
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
         !error && task != end; task.increment(error)) {
        std::ifstream file(task->path() / "stat");
        std::string line;
        if (!std::getline(file, line)) {
            continue;  // the thread has ended
        }
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() &&
            line[name_end + 2] == 'R') {
            ++running;
        }
    }
    return running;
}

// "0.52 0.58 0.59 3/467 12345": the fourth field is runnable/existing, over the whole machine
// (the host's, in a container).
std::optional<std::uint32_t> machine_runnable() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    std::string threads;
    if (!(file >> one >> five >> fifteen >> threads)) {
        return std::nullopt;
    }
    std::uint32_t runnable = 0;
    const auto [end, error] =
        std::from_chars(threads.data(), threads.data() + threads.size(), runnable);
    if (error != std::errc() || end == threads.data()) {
        return std::nullopt;
    }
    return runnable;
}

}  // namespace

std::map<std::uint32_t, ProcessorTimes> processor_times(std::string_view proc_stat) {
    std::map<std::uint32_t, ProcessorTimes> times;
    std::istringstream in{std::string(proc_stat)};
    for (std::string line; std::getline(in, line);) {
        // "cpu3 user nice system idle iowait irq softirq steal guest guest_nice"; the guests are
        // already within user and nice.
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line.substr(3));
        std::uint32_t number = 0;
        fields >> number;
        std::uint64_t value = 0;
        ProcessorTimes t;
        for (int field = 0; field < 8 && fields >> value; ++field) {
            t.total += value;
            if (field == 3 || field == 4) {
                t.idle += value;
            }
        }
        times[number] = t;
    }
    return times;
}

double others_busy(const LoadSample& before, const LoadSample& after,
                   std::span<const std::uint32_t> processors,
                   std::optional<std::uint32_t> busiest) {
    std::vector<double> shares;
    shares.reserve(processors.size());
    for (const auto processor : processors) {
        const auto b = before.processors.find(processor);
        const auto a = after.processors.find(processor);
        if (b == before.processors.end() || a == after.processors.end() ||
            a->second.total <= b->second.total) {
            continue;
        }
        const auto total = static_cast<double>(a->second.total - b->second.total);
        const auto idle =
            static_cast<double>(a->second.idle - std::min(a->second.idle, b->second.idle));
        shares.push_back(std::clamp(1.0 - idle / total, 0.0, 1.0));
    }
    std::ranges::sort(shares, std::greater<>());
    double busy = 0.0;
    for (const double share : shares) {
        busy += share;
    }
    double own = 0.0;
    const auto wall = after.at - before.at;
    if (wall > std::chrono::nanoseconds::zero()) {
        own = std::chrono::duration<double>(after.own - before.own) /
              std::chrono::duration<double>(wall);
    }
    busy = std::max(busy - own, 0.0);
    if (busiest && *busiest < shares.size()) {
        double most = 0.0;
        for (std::size_t i = 0; i < *busiest; ++i) {
            most += shares[i];
        }
        busy = std::min(busy, most);
    }
    return busy;
}

std::optional<LoadSample> load_sample_now() {
    // Our own time first: what our threads do while the file is read lands in the next sample.
    const auto own = own_processor_time();
    std::ifstream file("/proc/stat");
    std::stringstream text;
    text << file.rdbuf();
    if (!own || !file) {
        return std::nullopt;
    }
    LoadSample sample{.processors = processor_times(text.str()),
                      .own = *own,
                      .at = std::chrono::steady_clock::now().time_since_epoch()};
    if (sample.processors.empty()) {
        return std::nullopt;
    }
    return sample;
}

std::optional<std::uint32_t> others_runnable_now() {
    const auto machine = machine_runnable();
    if (!machine) {
        return std::nullopt;
    }
    // The reading thread itself is running: alone, nothing else is, and this process's threads
    // need not be listed (the sampler does this ten times a second).
    if (*machine <= 1) {
        return 0;
    }
    const std::uint32_t own = own_runnable_threads();
    return *machine > own ? *machine - own : 0;
}

}  // namespace velmarin::asr

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace velmarin::asr {

// One processor's times since boot as /proc/stat counts them, in clock ticks: idle (waiting for
// input or output included) and all of it.
struct ProcessorTimes {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};

// The times of every processor, and this process's own processor time, at one moment.
struct LoadSample {
    std::map<std::uint32_t, ProcessorTimes> processors;  // by processor number
    std::chrono::nanoseconds own{0};                     // this process, all its threads
    std::chrono::nanoseconds at{0};                      // on the steady clock
};

// The "cpuN ..." lines of /proc/stat; the whole machine's "cpu" line is left out.
std::map<std::uint32_t, ProcessorTimes> processor_times(std::string_view proc_stat);

// How many processors' worth of work other programs did on `processors` between the two samples:
// each processor's busy part of the time, less what this process used (it runs on those
// processors alone), never below 0. A processor missing from either sample counts as idle.
// With `busiest`, no more than the busy shares of that many of the processors, the busiest: when
// only that many threads of other programs are ready to run, the busy time of the rest was work
// that has stopped.
double others_busy(const LoadSample& before, const LoadSample& after,
                   std::span<const std::uint32_t> processors,
                   std::optional<std::uint32_t> busiest = std::nullopt);

// A sample now; nothing when /proc/stat cannot be read.
std::optional<LoadSample> load_sample_now();

// Threads ready to run on the whole machine that are not this process's, at one reading of
// /proc/loadavg (and /proc/self/task when anything but the reader runs). 0 means nothing else
// wants a processor, whichever it may run on; nothing when the system does not say.
std::optional<std::uint32_t> others_runnable_now();

}  // namespace velmarin::asr

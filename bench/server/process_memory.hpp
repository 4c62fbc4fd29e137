#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velmarin::bench {

// A process's resident memory and its high-water mark, in bytes, as /proc/<pid>/status has them.
struct ProcessMemory {
    std::uint64_t resident = 0;
    std::uint64_t peak = 0;
};

// Throws when the process has no status to read.
ProcessMemory process_memory(pid_t pid);

// Starts the high-water mark afresh from the present resident memory.
void reset_peak(pid_t pid);

// Polls the resident memory until it has not moved for `quiet_polls` polls in a row (or a minute
// has gone by): how a benchmark knows the server has taken in what was sent.
ProcessMemory settled_memory(pid_t pid, int quiet_polls = 5);

// Polls until the high-water mark has reached `least` bytes and the resident memory has since
// fallen `drop` bytes below it (or a minute has gone by), and gives the figures then: for a peak
// that comes and goes after smaller ones.
ProcessMemory peak_passed(pid_t pid, std::uint64_t least, std::uint64_t drop);

}  // namespace velmarin::bench

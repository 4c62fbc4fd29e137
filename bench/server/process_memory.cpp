/*
 * Reads a process's memory figures from Linux's /proc and resets its peak there. The two waiting
 * functions poll that same reading and, after a minute, return the latest figures instead of
 * throwing, so a caller cannot tell a timeout from the result alone.
 */
#include "process_memory.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmarin::bench {

ProcessMemory process_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        throw std::runtime_error("no status for process " + std::to_string(pid));
    }
    ProcessMemory memory;
    std::string line;
    while (std::getline(status, line)) {
        // A line such as "VmRSS: 1234 kB" splits into the name with its colon and the number.
        // Lines without a number only fail this stream, which is made anew for each line.
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") {
            memory.resident = kib * 1024;
        } else if (name == "VmHWM:") {
            memory.peak = kib * 1024;
        }
    }
    return memory;
}

void reset_peak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
    // The write is buffered, so a refusal by the kernel shows only once it is flushed.
    if (!clear.flush()) {
        throw std::runtime_error("the peak of process " + std::to_string(pid) + " cannot be reset");
    }
}

ProcessMemory settled_memory(pid_t pid, int quiet_polls) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 1min;
    auto last = process_memory(pid);
    int quiet = 0;
    while (quiet < quiet_polls && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100ms);
        const auto now = process_memory(pid);
        // Any change starts the count again, so the default of 5 polls needs at least half a
        // second of unchanged memory.
        quiet = now.resident == last.resident ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

ProcessMemory peak_passed(pid_t pid, std::uint64_t least, std::uint64_t drop) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 1min;
    auto now = process_memory(pid);
    // With `least` 500 and `drop` 100, a peak of 600 keeps it waiting at 550 resident and lets it
    // finish at 500. Adding `drop` avoids an unsigned subtraction that could wrap.
    while ((now.peak < least || now.resident + drop > now.peak) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        now = process_memory(pid);
    }
    return now;
}

}  // namespace velmarin::bench

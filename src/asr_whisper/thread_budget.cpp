#include "asr_whisper/thread_budget.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the thread budget";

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

// One reading of the machine's load.
std::optional<MachineLoad> read_machine_load() {
    // Our own first: the runtime's threads of a decode that has just ended spin for a moment
    // before they sleep, and counted in the machine's runnable threads but no longer in ours they
    // would pass for another program's.
    const std::uint32_t own = own_runnable_threads();
    // "0.52 0.58 0.59 3/467 12345": the fourth field is runnable/existing.
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    std::string threads;
    if (!(file >> one >> five >> fifteen >> threads)) {
        return std::nullopt;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) {
        return std::nullopt;
    }
    try {
        return MachineLoad{.runnable = static_cast<std::uint32_t>(
                               std::stoul(threads.substr(0, threads.find('/')))),
                           .own_runnable = own,
                           .processors = static_cast<std::uint32_t>(online)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint32_t others_of(const MachineLoad& load) {
    return load.runnable > load.own_runnable ? load.runnable - load.own_runnable : 0;
}

}  // namespace

std::optional<MachineLoad> machine_load_now() {
    // The count is taken once for a whole decode, so what keeps processors busy is what counts:
    // a thread that is runnable for a moment (a kernel worker, a client sending its next chunk)
    // is rarely so at three readings a millisecond apart, a program at work always is.
    std::optional<MachineLoad> quietest;
    for (int reading = 0; reading < 3; ++reading) {
        if (reading > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto load = read_machine_load();
        if (!load) {
            return std::nullopt;
        }
        if (!quietest || others_of(*load) < others_of(*quietest)) {
            quietest = load;
        }
    }
    return quietest;
}

ThreadBudget::ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode,
                           MachineLoadNow machine_load)
    : processors_(std::max(processors, 1U)),
      most_per_decode_(std::max(most_per_decode, 1U)),
      machine_load_(std::move(machine_load)) {}

ThreadBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), threads_(other.threads_) {}

ThreadBudget::Share::~Share() {
    if (budget_ != nullptr) {
        budget_->give_back(threads_);
    }
}

std::optional<std::uint32_t> ThreadBudget::idle_processors() const {
    if (!machine_load_) {
        return std::nullopt;
    }
    const auto machine = machine_load_();
    if (!machine || machine->runnable == 0) {
        return std::nullopt;
    }
    // The runnable threads are counted over the whole machine, so are its idle processors. The
    // two counts are read one after the other, so this process's may be the larger.
    const std::uint32_t others = others_of(*machine);
    return machine->processors > others ? machine->processors - others : 0;
}

ThreadBudget::Share ThreadBudget::take(std::uint32_t sharing) {
    // Read before the lock: the decodes running now are among the runnable threads.
    const std::optional<std::uint32_t> idle = idle_processors();
    auto in_use = app::lock_or_recover(in_use_, kLock);
    std::uint32_t free = processors_ > *in_use ? processors_ - *in_use : 0;
    free = std::min(free, processors_ / std::max(sharing, 1U));
    if (idle) {
        // Of those, the running decodes hold their own threads.
        free = std::min(free, *idle > *in_use ? *idle - *in_use : 0);
    }
    const std::uint32_t threads = std::clamp(free, 1U, most_per_decode_);
    *in_use += threads;
    return Share(this, threads);
}

std::uint32_t ThreadBudget::in_use() {
    return *app::lock_or_recover(in_use_, kLock);
}

void ThreadBudget::give_back(std::uint32_t threads) {
    auto in_use = app::lock_or_recover(in_use_, kLock);
    *in_use -= std::min(threads, *in_use);
}

}  // namespace velmarin::asr

#include "asr_whisper/thread_budget.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the thread budget";

}  // namespace

std::optional<MachineLoad> machine_load_now() {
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
                           .processors = static_cast<std::uint32_t>(online)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    // calling thread is one of them, and becomes one of the decode's own.
    const std::uint32_t all = machine->processors + 1;
    return all > machine->runnable ? all - machine->runnable : 0;
}

ThreadBudget::Share ThreadBudget::take(std::uint32_t sharing) {
    // Read before the lock: the decodes running now are among the runnable threads.
    const std::optional<std::uint32_t> idle = idle_processors();
    auto in_use = app::lock_or_recover(in_use_, kLock);
    std::uint32_t free = processors_ > *in_use ? processors_ - *in_use : 0;
    free = std::min(free, processors_ / std::max(sharing, 1U));
    if (idle) {
        free = std::min(free, *idle);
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

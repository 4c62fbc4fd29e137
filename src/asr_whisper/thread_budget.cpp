#include "asr_whisper/thread_budget.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <utility>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the thread budget";

}  // namespace

std::optional<std::uint32_t> runnable_threads_now() {
    // "0.52 0.58 0.59 3/467 12345": the third field is runnable/existing.
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    std::string threads;
    if (!(file >> one >> five >> fifteen >> threads)) {
        return std::nullopt;
    }
    try {
        return static_cast<std::uint32_t>(std::stoul(threads.substr(0, threads.find('/'))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ThreadBudget::ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode,
                           RunnableThreads runnable)
    : processors_(std::max(processors, 1U)),
      most_per_decode_(std::max(most_per_decode, 1U)),
      runnable_(std::move(runnable)) {}

ThreadBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), threads_(other.threads_) {}

ThreadBudget::Share::~Share() {
    if (budget_ != nullptr) {
        budget_->give_back(threads_);
    }
}

ThreadBudget::Share ThreadBudget::take(std::uint32_t sharing) {
    // Read before the lock: the decodes running now are among the runnable threads.
    const std::uint32_t runnable = runnable_ ? runnable_().value_or(0) : 0;
    auto in_use = app::lock_or_recover(in_use_, kLock);
    std::uint32_t free = processors_ > *in_use ? processors_ - *in_use : 0;
    free = std::min(free, processors_ / std::max(sharing, 1U));
    if (runnable != 0) {
        // The calling thread is one of them, and becomes one of the decode's own.
        const std::uint32_t idle = processors_ + 1 > runnable ? processors_ + 1 - runnable : 0;
        free = std::min(free, idle);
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

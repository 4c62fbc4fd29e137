#include "asr_whisper/thread_budget.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the thread budget";

}  // namespace

ThreadBudget::ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode)
    : processors_(std::max(processors, 1U)), most_per_decode_(std::max(most_per_decode, 1U)) {}

ThreadBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), threads_(other.threads_) {}

ThreadBudget::Share::~Share() {
    if (budget_ != nullptr) {
        budget_->give_back(threads_);
    }
}

ThreadBudget::Share ThreadBudget::take() {
    auto in_use = app::lock_or_recover(in_use_, kLock);
    const std::uint32_t free = processors_ > *in_use ? processors_ - *in_use : 0;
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

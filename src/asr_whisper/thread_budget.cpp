/*
 * Works out how many threads a decode gets and takes them back when its Share is destroyed. take
 * obtains the load of other programs through read_load, or reuses the reading of a decode that
 * started just before, then limits the free processors by the sharing, the running decodes and
 * that load. The lock on the shared reading is let go before the one on the thread count is taken,
 * so a slow reading does not hold up give_back.
 */
#include "asr_whisper/thread_budget.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the thread budget";
constexpr std::string_view kTogetherLock = "the reading of the decodes starting together";

}  // namespace

ThreadBudget::ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode,
                           ProcessorLoadNow load, Now now)
    : processors_(std::max(processors, 1U)),
      most_per_decode_(std::max(most_per_decode, 1U)),
      load_(std::move(load)),
      now_(std::move(now)) {}

// The moved-from share is left without a budget, so its threads are given back once.
ThreadBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), threads_(other.threads_) {}

ThreadBudget::Share::~Share() {
    if (budget_ != nullptr) {
        budget_->give_back(threads_);
    }
}

std::optional<ThreadBudget::OthersLoad> ThreadBudget::others_load(
    const std::optional<ProcessorLoad>& load) const {
    if (!load || load->processors == 0) {
        return std::nullopt;
    }
    const double others = std::max(load->others, 0.0);
    // With 4 processors and others at 1.95, whole is 1 and part 0.95, which rounds up to 2 taken
    // and leaves 2; at 1.5 it leaves 3 with a part of 0.5.
    double whole = std::floor(others);
    double part = others - whole;
    if (part >= kWhollyTaken) {
        whole += 1.0;
        part = 0.0;
    }
    // Tested before the unsigned subtraction below, which would wrap if others exceeded the
    // processors.
    if (whole >= static_cast<double>(load->processors)) {
        return OthersLoad{.not_taken = 0, .part = 0.0};
    }
    return OthersLoad{.not_taken = load->processors - static_cast<std::uint32_t>(whole),
                      .part = part};
}

bool ThreadBudget::costs_threads(const OthersLoad& others, std::uint32_t processors) const {
    // The decode's thread count is not known yet, so the largest possible stands in for it: with
    // 8, a part of 0.4 gives 3.2 and costs threads, 0.3 gives 2.4 and does not.
    return others.not_taken < processors ||
           others.part * static_cast<double>(most_per_decode_) >= kSharedProcessorCost;
}

std::optional<ProcessorLoad> ThreadBudget::read_load(
    const app::AwaitArrivals& others_arriving) const {
    if (!load_) {
        return std::nullopt;
    }
    std::optional<ProcessorLoad> load;
    // Holds load by reference, so each call judges the latest reading; without one it is false and
    // no wait follows.
    const auto costs = [&] {
        const auto others = others_load(load);
        return others && costs_threads(*others, load->processors);
    };
    load = load_();
    if (costs() && others_arriving && others_arriving(kArrivalsLimit)) {
        load = load_();
    }
    if (costs()) {
        std::this_thread::sleep_for(kReadAgainAfter);
        load = load_();
    }
    return load;
}

ThreadBudget::Share ThreadBudget::take(std::uint32_t sharing,
                                       const app::AwaitArrivals& others_arriving) {
    sharing = std::max(sharing, 1U);
    std::optional<OthersLoad> others;
    {
        // Taken before the threads in use: reading takes the sampler's lock.
        auto together = app::lock_or_recover(together_, kTogetherLock);
        // With sharing at 3, the first decode reads and sets left to 2, the next two within the
        // time reuse its reading, and a fourth reads afresh.
        if (sharing > 1 && together->left > 0 && now_() < together->until) {
            others = together->others;
            --together->left;
        } else {
            others = others_load(read_load(others_arriving));
            *together =
                Together{.others = others, .left = sharing - 1, .until = now_() + kTogetherFor};
        }
    }
    auto in_use = app::lock_or_recover(in_use_, kLock);
    std::uint32_t free = processors_ > *in_use ? processors_ - *in_use : 0;
    // The division rounds down: 8 processors among 3 give 2 each, and more sharers than processors
    // give 0, which the clamp below raises to 1.
    free = std::min({free, processors_ / sharing, most_per_decode_});
    if (others) {
        // Of those, the running decodes hold their own threads.
        free = std::min(free, others->not_taken > *in_use ? others->not_taken - *in_use : 0);
        // Whether the last of them would be the one other programs keep partly busy.
        const bool on_the_busy_one = *in_use + free >= others->not_taken;
        // With 4 threads free on 4 processors, a part of 0.75 gives 3.0, so one thread is dropped;
        // 0.5 gives 2.0 and all 4 stay. When free is 0 the product is 0, so the decrement cannot
        // wrap.
        if (on_the_busy_one && others->part * free >= kSharedProcessorCost) {
            --free;
        }
    }
    // A decode gets one thread even when none is free, so the count in use can exceed processors_;
    // the subtractions above test for that first.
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

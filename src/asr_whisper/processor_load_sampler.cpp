#include "asr_whisper/processor_load_sampler.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the processor load readings";

}  // namespace

void keep_reading(std::deque<LoadReading>& kept, LoadReading reading,
                  std::chrono::nanoseconds span) {
    const auto newest = reading.sample.at;
    kept.push_back(std::move(reading));
    while (kept.size() > 2 && newest - kept[1].sample.at >= span) {
        kept.pop_front();
    }
}

std::optional<ProcessorLoad> load_of(const std::deque<LoadReading>& kept,
                                     std::span<const std::uint32_t> processors) {
    if (kept.size() < 2) {
        return std::nullopt;
    }
    const auto count = static_cast<std::uint32_t>(processors.size());
    const auto& newest = kept.back().sample;
    // The span the load is read over: the second, or a shorter one when it says less.
    const LoadSample* from = &kept.front().sample;
    double others = others_busy(*from, newest, processors);
    const auto take_if = [&](const LoadSample& start, double by) {
        const double busy = others_busy(start, newest, processors);
        if (busy <= others - by) {
            from = &start;
            others = busy;
        }
    };
    const auto recent = std::ranges::find_if(kept.rbegin(), kept.rend(), [&](const auto& r) {
        return newest.at - r.sample.at >= kRecentLoadSpan;
    });
    if (recent != kept.rend()) {
        take_if(recent->sample, 0.0);
    }
    const auto now = std::ranges::find_if(kept.rbegin(), kept.rend(), [&](const auto& r) {
        return newest.at - r.sample.at >= kNowSpan;
    });
    if (now != kept.rend()) {
        take_if(now->sample, kNowMisread);
    }
    // Only as many processors as other threads are ready to run now are still busy, the busiest of
    // them; none when nothing else is.
    if (kept.back().others_runnable) {
        others =
            std::min(others, others_busy(*from, newest, processors, kept.back().others_runnable));
    }
    return ProcessorLoad{.processors = count, .others = others};
}

void ProcessorLoadSampler::sample() {
    auto sample = load_sample_now();
    if (!sample) {
        return;
    }
    keep_reading(*app::lock_or_recover(kept_, kLock),
                 LoadReading{.sample = *std::move(sample), .others_runnable = std::nullopt},
                 kLoadSpan);
}

std::optional<ProcessorLoad> ProcessorLoadSampler::load() {
    // The threads ready to run are read at the decode's start only: listing this process's
    // threads at the sampler's pace would cost more than the readings themselves.
    const auto others = others_runnable_now();
    auto sample = load_sample_now();
    auto kept = app::lock_or_recover(kept_, kLock);
    if (sample) {
        keep_reading(*kept, LoadReading{.sample = *std::move(sample), .others_runnable = others},
                     kLoadSpan);
    }
    return load_of(*kept, processors_);
}

}  // namespace velmarin::asr

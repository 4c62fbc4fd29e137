#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "app/sync/named_lock.hpp"
#include "asr_whisper/processor_load.hpp"
#include "asr_whisper/thread_budget.hpp"

namespace velmarin::asr {

// How often the sampler reads the processors' times, and over how long it averages them. /proc/stat
// counts in hundredths of a second, so a second gives each processor a hundred steps: another
// program's share of one reads to within a hundredth, where the 20 ms once read at a decode's
// start could only say none, half or all of it. A reading costs about 30 us.
inline constexpr std::chrono::milliseconds kLoadSamplePeriod{20};
inline constexpr std::chrono::seconds kLoadSpan{1};
// The end of the span that also counts on its own: work that stopped within the second (a client
// that has sent its dictation and now waits for the text) holds no decode up, and thirty
// hundredths a processor still tell a busy processor from an idle one.
inline constexpr std::chrono::milliseconds kRecentLoadSpan{300};
// What other programs do at the moment a decode starts: their work between the reading taken then
// and the last reading of the sampler at least this much before it (20 to 40 ms). A decode's
// threads are fixed for its call, so a program that stopped just before it (the decode of another
// program, a moment of a workstation's work) would otherwise cost it threads for the whole call
// although it takes nothing from it; one that keeps running is busy in any such window. Two
// hundredths a processor are the least that tell a processor busy all along from an idle one.
inline constexpr std::chrono::milliseconds kNowSpan{20};
// Over two hundredths, a program that keeps part of a processor busy reads up to a hundredth, half
// of it, away from its share either way: the window's reading counts only when it says less than
// the longer spans by at least that much.
inline constexpr double kNowMisread = 0.5;

// One reading of the sampler: the processors' times and this process's, and, for the reading taken
// as a decode starts, the threads of other programs ready to run on the whole machine (none when
// the system does not say, and for the sampler's periodic readings).
struct LoadReading {
    LoadSample sample;
    std::optional<std::uint32_t> others_runnable;
};

// Adds a reading to those kept and drops the ones no longer needed: the oldest kept is the newest
// one that is at least `span` older than the added one, so the kept readings cover the last
// `span` and a little more while the sampler keeps its pace, and less at its start.
void keep_reading(std::deque<LoadReading>& kept, LoadReading reading,
                  std::chrono::nanoseconds span);

// Other programs' load on `processors` by the kept readings, the newest taken as a decode starts,
// under the rules the thread budget counts by: none at all when the newest reading found no other
// thread on the machine ready to run; otherwise other programs' work (see others_busy: the
// processors' busy time less this process's own) between the oldest and the newest reading, or,
// when less, between the newest reading at least kRecentLoadSpan older than the newest and the
// newest; and what they did between the newest reading at least kNowSpan older than the newest
// and the newest when that is less by kNowMisread or more. Of the span taken, only the busiest
// processors count, as many as the newest reading found other threads ready to run: a program
// that keeps running is among them, and one that stopped within the span (another program's
// decode that ended a few milliseconds before this one starts) is not. Nothing before two
// readings.
std::optional<ProcessorLoad> load_of(const std::deque<LoadReading>& kept,
                                     std::span<const std::uint32_t> processors);

// Reads the load of the processors this server may use in the background, so that a decode never
// waits for a sample: a periodic task calls sample() every kLoadSamplePeriod, and load() reads
// the processors once more and answers at once from what that reading and those of the last
// kLoadSpan say.
class ProcessorLoadSampler {
  public:
    explicit ProcessorLoadSampler(std::vector<std::uint32_t> processors)
        : processors_(std::move(processors)) {}
    ProcessorLoadSampler(const ProcessorLoadSampler&) = delete;
    ProcessorLoadSampler& operator=(const ProcessorLoadSampler&) = delete;

    // One reading of the processors' times now; a reading the system refuses is left out.
    void sample();
    // The load as a decode starts: with a reading now, and of the threads ready to run now.
    std::optional<ProcessorLoad> load();

  private:
    std::vector<std::uint32_t> processors_;
    app::Guarded<std::deque<LoadReading>> kept_;
};

}  // namespace velmarin::asr

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/port/asr.hpp"
#include "app/sync/named_lock.hpp"

namespace velmarin::asr {

// How busy the processors this process may run on are with other programs' work.
struct ProcessorLoad {
    std::uint32_t processors = 0;  // of the affinity mask
    double others = 0.0;           // other programs' work on them, in processors
};

// The load now, answered at once (see ProcessorLoadSampler); nothing when the system does not
// say.
using ProcessorLoadNow = std::function<std::optional<ProcessorLoad>()>;

// The processor threads of the decodes that run on the processor. whisper.cpp computes a decode
// on `n_threads` threads, fixed for the call; the number changes the probabilities in their last
// digits only, so a model sure of its words gives the same tokens whatever it is.
// A decode gets the processors that the decodes already running leave free, at least one and
// at most `most_per_decode` (beyond which more threads stop paying off), so a lone dictation has
// the machine and several at once share it without asking for more threads than it has.
//
// Nor more than its part of the processors among the dictations that share them: dictations sent
// together finish their uploads within a millisecond or two of each other, and the first to
// start would otherwise take the whole machine and leave one thread to each of the others, which
// then finish long after it. Fewer threads each also do more work per thread.
//
// Given `load`, a decode also leaves the processors that other programs keep busy: the runtime's
// threads wait for each other at every step of the model, so one of them that has to wait for a
// processor holds all the others up, and a decode given more threads than it has idle
// processors runs many times slower than with one (how much of a processor is lost to a program
// busy part of the time: kSharedProcessorCost). Only the processors this process may run on
// count: work elsewhere on the machine (or on the host outside a container) takes none of them.
// This process's own threads are left out: its decodes are counted by the budget itself, and the
// rest (calls being received) are busy for moments only.
class ThreadBudget {
  public:
    // A decode of n threads leaves a processor that other programs keep busy a share p of the
    // time when p * n reaches this. Its thread there is held up that share of the time and the
    // others wait for it at every step, a loss that grows with the share; one thread fewer loses
    // a thread's n-th of the work. Measured on a base-sized model, n threads on n processors
    // beside a program busy part of the time on one of them, against n - 1: 2 threads were
    // faster than 1 up to 0.95 of a processor; 4 than 3 at 0.5 to 0.67 and slower at 0.75
    // (916-961 against 881-890 ms); 6 than 5 at 0.35, slower at 0.55; 8 about even with 7 at 0.3
    // and 0.45, slower at 0.6 (475 against 452 ms).
    static constexpr double kSharedProcessorCost = 2.8;
    // Busy this share of the time or more, a processor is wholly taken, whatever the decode's
    // threads: /proc/stat's hundredths read a program that never stops as a little less, and a
    // decode's thread beside one is at times held up for many times the decode (2 threads on 2
    // processors beside a busy loop on one: 10.9 s in one run of 3 decodes, 1.9 s in the next;
    // 1 thread, 2.5 s in both).
    static constexpr double kWhollyTaken = 0.9;
    // When other programs' load would cost a decode threads, it is read again this much later and
    // the second reading decides: a program that keeps running is in both, the tail of one that
    // stopped just before the decode's start (another program's decode on the same processors,
    // ended while the dictation's last chunks arrived) only in the first. The ready threads that
    // would tell the two apart at once are counted for the whole machine, and other work anywhere
    // on it keeps them up: a dictation sent the moment the bare runtime's decode on its processors
    // ended was given 1 thread where 4 were free in 4 of 4 runs on a machine busy elsewhere, and
    // after whisper.cpp's example server in 3 of 4 (bench/README.md). It costs the decodes beside
    // a program that keeps running this much each.
    static constexpr std::chrono::milliseconds kReadAgainAfter{20};
    // Nor does a reading taken while dictations of the same workstation sent with this one are
    // still arriving decide: its client (beside a sidecar, the owner's) is busy sending them then
    // and read as other programs keeping processors busy, so the decode that started first would
    // get fewer threads than the rest, by the order their uploads end in; and the reading 20 ms
    // later still holds the uploads' last moments. Once they have arrived the load is read
    // afresh, and the second reading, when needed, counts from that one: the decodes sent
    // together leave only what other programs go on using, each its even share of the rest.
    // Dictations sent together arrive within milliseconds of each other; one streamed as it is
    // spoken (a workstation's, whose client runs elsewhere) is waited for this long at most.
    static constexpr std::chrono::milliseconds kArrivalsLimit{50};
    // The decodes that start together (as many as share the processors) take their threads from
    // one reading, the first one's, and from the threads the others already hold, so they split
    // the processors evenly whatever order their uploads end in. Read a moment apart, each would
    // be weighed by how much of the uploads' last moments its own reading still held: one of
    // four dictations sent at once got 1 thread and the others 2 in about one round of three. A
    // decode that starts while the first reads waits for its reading; one that starts this long
    // after it was not sent with it and reads for itself.
    static constexpr std::chrono::milliseconds kTogetherFor = kArrivalsLimit;

    // The steady clock's time now.
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // `processors`: those a decode may use (the mask's, capped by a CPU quota).
    ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode,
                 ProcessorLoadNow load = {}, Now now = std::chrono::steady_clock::now);
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    // The threads of one decode, given back when it ends.
    class Share {
      public:
        Share(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        Share& operator=(Share&&) = delete;
        ~Share();

        std::uint32_t threads() const { return threads_; }

      private:
        friend class ThreadBudget;
        Share(ThreadBudget* budget, std::uint32_t threads) : budget_(budget), threads_(threads) {}
        ThreadBudget* budget_;
        std::uint32_t threads_;
    };

    // The share of a decode that starts now, one of `sharing` dictations (this one included)
    // that share the processors, beside the dictations `others_arriving` waits for; the budget
    // must outlive it.
    [[nodiscard]] Share take(std::uint32_t sharing = 1,
                             const app::AwaitArrivals& others_arriving = {});

    // The threads the running decodes hold.
    std::uint32_t in_use();

  private:
    void give_back(std::uint32_t threads);
    // The mask's processors that other programs do not keep wholly busy, and the share of one of
    // them that they do; nothing when unknown.
    struct OthersLoad {
        std::uint32_t not_taken;
        double part;
    };
    std::optional<OthersLoad> others_load(const std::optional<ProcessorLoad>& load) const;
    // Whether that load would cost a decode threads.
    bool costs_threads(const OthersLoad& others, std::uint32_t processors) const;

    // The load as a decode starts, read again when it would cost threads (see above).
    std::optional<ProcessorLoad> read_load(const app::AwaitArrivals& others_arriving) const;

    // The reading the decodes starting together share, and how many of them have yet to start.
    struct Together {
        std::optional<OthersLoad> others;
        std::uint32_t left = 0;
        std::chrono::steady_clock::time_point until{};
    };

    std::uint32_t processors_;
    std::uint32_t most_per_decode_;
    ProcessorLoadNow load_;
    Now now_;
    // Held while a decode reads: those starting beside it wait for its reading.
    app::Guarded<Together> together_;
    app::Guarded<std::uint32_t> in_use_;
};

}  // namespace velmarin::asr

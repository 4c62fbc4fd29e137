#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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
// busy part of the time: kTakenShare). Only the processors this process may run on
// count: work elsewhere on the machine (or on the host outside a container) takes none of them.
// This process's own threads are left out: its decodes are counted by the budget itself, and the
// rest (calls being received) are busy for moments only.
class ThreadBudget {
  public:
    // How much of a processor other programs must keep busy for a decode to leave it. Below
    // that, a thread that shares its processor still gets more done than the decode loses
    // without it: measured on a base-sized model, 4 threads on 4 processors beside another
    // program busy part of the time on them (in bursts of 2, 10 or 100 ms) against 3 threads,
    // 4 were faster at a half and at two thirds of a processor (813-866 against 901-970 ms; 852-874
    // against 882-901) and slower at three quarters (916-961 against 881-890) and at a whole one
    // (1,227 against 895).
    static constexpr double kTakenShare = 0.7;

    // `processors`: those a decode may use (the mask's, capped by a CPU quota).
    ThreadBudget(std::uint32_t processors, std::uint32_t most_per_decode,
                 ProcessorLoadNow load = {});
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
    // that share the processors; the budget must outlive it.
    [[nodiscard]] Share take(std::uint32_t sharing = 1);

    // The threads the running decodes hold.
    std::uint32_t in_use();

  private:
    void give_back(std::uint32_t threads);
    // The mask's processors that other programs leave idle; nothing when unknown.
    std::optional<std::uint32_t> idle_processors() const;

    std::uint32_t processors_;
    std::uint32_t most_per_decode_;
    ProcessorLoadNow load_;
    app::Guarded<std::uint32_t> in_use_;
};

}  // namespace velmarin::asr

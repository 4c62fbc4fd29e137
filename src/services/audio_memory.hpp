#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/sync/fair_share.hpp"

namespace velmarin::services {

// The audio every dictation holds in memory, from its first chunk until its call ends (through
// its wait for a lane and its decode), within one bound for the whole server. A dictation may
// carry the longest audio the server accepts, and every workstation may have dozens under way, so
// without it a few workstations that never finish their dictations can hold more than the machine
// has.
//
// The bound is shared as every other bound is: counted per workstation (the caller's subject; the
// sidecar's owner is one party), and past it the workstation holding the most gives way, its
// newest dictation still arriving first, then its newest whose audio is all in. A workstation
// holding less than the heaviest, nothing included, is served; the heaviest's own newest
// dictation is the one refused when it asks for more.
class AudioMemory {
  public:
    // The memory the process may use, as read at start.
    struct Memory {
        std::uint64_t machine = 0;  // physical, in bytes; 0 when it cannot be read
        // The tightest of its control groups' limits (a container's, a service unit's), if any.
        std::optional<std::uint64_t> limit;
    };
    // A quarter of the memory the process may use (the machine's, or a control group's limit
    // below it), at least 512 MiB (two dictations of the default hour) and at most 8 GiB: the
    // rest is for the speech models, their decodes and everything else.
    static constexpr std::uint64_t kLeast = std::uint64_t{512} << 20;
    static constexpr std::uint64_t kMost = std::uint64_t{8} << 30;
    static std::uint64_t bound_for(Memory memory);
    // The machine's physical memory in bytes; 0 when it cannot be read.
    static std::uint64_t physical_memory();

    // One dictation's holding, given back when destroyed.
    class Dictation {
      public:
        Dictation(Dictation&& other) noexcept;
        Dictation& operator=(Dictation&&) = delete;
        Dictation(const Dictation&) = delete;
        Dictation& operator=(const Dictation&) = delete;
        ~Dictation();

        // The dictation now holds `samples` samples (as floats); refused with RESOURCE_EXHAUSTED
        // when, past the bound, it is the one that gives way. Others may give way for it first.
        std::expected<void, grpc::Status> hold(std::uint64_t samples);
        // The same, the dictation now `party`'s: a workstation's only while its token stands, its
        // address's after, so a thief's dictations held past a stolen token's end weigh on the
        // thief's address, not on the workstation.
        std::expected<void, grpc::Status> hold(std::uint64_t samples, const std::string& party);
        // Its audio is all in: its workstation's dictations still arriving give way before it.
        void finished();
        // Whether it gave way to another's audio; its call then ends with refusal().
        bool gave_way() const;

      private:
        friend class AudioMemory;
        Dictation(AudioMemory* memory, std::uint64_t id) : memory_(memory), id_(id) {}

        AudioMemory* memory_;
        std::uint64_t id_;
    };

    explicit AudioMemory(std::uint64_t bytes);

    // A dictation of `party` begins. `end` ends its call should it have to give way to another's
    // (told whether its audio is all in, as the call then waits in the scheduler or decodes
    // rather than reads); it is called under this structure's lock and must not call back in.
    Dictation begin(std::string party, std::function<void(bool finished)> end);

    // What a dictation that gave way, or was refused, is told.
    grpc::Status refusal() const;

    std::uint64_t bound() const { return bound_; }
    // Bytes of audio held now.
    std::uint64_t held() const;

  private:
    struct Entry {
        std::string party;
        std::uint64_t kib = 0;
        bool finished = false;
        bool gave_way = false;
        std::function<void(bool)> end;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    // Under the lock: the dictation of `party` that gives way, its newest still arriving first;
    // the asking dictation `asker` counts among them while it holds nothing yet.
    Entries::iterator newest_of(const std::string& party, std::uint64_t asker);
    // Under the lock: counts the entry out, as one that gave way.
    void count_out(Entry& entry);
    void give_back(std::uint64_t id);

    const std::uint64_t bound_;
    // Counted in KiB, which the shares' counts hold for any bound.
    const std::uint64_t bound_kib_;
    mutable std::mutex mutex_;
    Entries entries_;  // by arrival, the newest last
    std::uint64_t next_id_ = 0;
    std::uint64_t held_kib_ = 0;
    app::FairShare<std::string> share_{1};
};

}  // namespace velmarin::services

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/sync/named_lock.hpp"
#include "asr_whisper/whisper_abi.hpp"

namespace velmarin::asr {

// The runtime's working states of one opened model, kept between its decodes. Making one costs a
// base-sized model about a fifth of a 10 s decode (its caches and compute buffers are allocated
// and laid out anew, and the first decode on it touches all that memory for the first time), so a
// decode takes one that an earlier decode left and gives it back when it ends. No more are kept
// than the model's lanes run at once; those kept are freed with the model.
class KeptStates {
  public:
    KeptStates(abi::InitState init, abi::FreeState free, abi::Context* context)
        : init_(init), free_(free), context_(context) {}
    // Every state must be back: the model is closed once no decode holds it.
    ~KeptStates() { clear(); }
    KeptStates(const KeptStates&) = delete;
    KeptStates& operator=(const KeptStates&) = delete;

    // One decode's state. Freed when the lease ends, unless the decode said it may be kept.
    class Lease {
      public:
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        abi::State* get() const { return state_; }
        // The state may serve the next decode as a fresh one would; it is kept, and no more than
        // `most` states of the model stay (the ones left unused longest go first).
        void keep(std::uint32_t most) { keep_ = most; }

      private:
        friend class KeptStates;
        Lease(KeptStates* owner, abi::State* state) : owner_(owner), state_(state) {}
        KeptStates* owner_;
        abi::State* state_;
        std::optional<std::uint32_t> keep_;
    };

    // The state given back last, or a new one; nothing when the runtime makes none.
    std::optional<Lease> take();

    // States waiting for a decode, and states in all (waiting and in use).
    std::size_t kept();
    std::size_t existing();

    // Frees the states waiting for a decode.
    void clear();

  private:
    struct Slots {
        std::vector<abi::State*> waiting;  // the one given back last at the back
        std::size_t in_use = 0;
    };

    void give_back(abi::State* state, std::optional<std::uint32_t> keep);

    abi::InitState init_;
    abi::FreeState free_;
    abi::Context* context_;
    app::Guarded<Slots> slots_;
};

}  // namespace velmarin::asr

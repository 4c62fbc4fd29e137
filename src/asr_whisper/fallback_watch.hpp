#pragma once

#include <atomic>

#include "asr_whisper/whisper_abi.hpp"

namespace velmarin::asr {

// Whether a greedy decode fell back to sampling, the one time it draws from its first decoder's
// random generator. The runtime decodes each 30 s window first at temperature 0 on one decoder,
// and again at the next temperature, on as many decoders as its best-of, while the result fails
// its checks; every attempt begins with one filtering of the first token's logits, before any
// token is chosen. A second such filtering within one window is a fall back.
class FallbackWatch {
  public:
    FallbackWatch() = default;
    FallbackWatch(const FallbackWatch&) = delete;
    FallbackWatch& operator=(const FallbackWatch&) = delete;

    // Sets the runtime's window and logits callbacks to this watch, which must outlive the call.
    void watch(abi::FullParams& params);

    bool fell_back() const { return fell_back_.load(); }

  private:
    static bool window_begins(abi::Context*, abi::State*, void* watch);
    static void logits_filtered(abi::Context*, abi::State*, const abi::TokenData*, int n_tokens,
                                float*, void* watch);

    // The first-token filterings of the window under way. Decoders after a fall back filter
    // their logits on threads of their own: both are atomic.
    std::atomic<int> first_steps_{0};
    std::atomic<bool> fell_back_{false};
};

}  // namespace velmarin::asr

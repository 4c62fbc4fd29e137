/*
 * Counts first-token filterings through two runtime callbacks, zeroing the count at each window's
 * start; the fell-back flag, once set, is never cleared here.
 */
#include "asr_whisper/fallback_watch.hpp"

namespace velmarin::asr {

void FallbackWatch::watch(abi::FullParams& params) {
    params.encoder_begin_callback = window_begins;
    params.encoder_begin_callback_user_data = this;
    params.logits_filter_callback = logits_filtered;
    params.logits_filter_callback_user_data = this;
}

bool FallbackWatch::window_begins(abi::Context*, abi::State*, void* watch) {
    static_cast<FallbackWatch*>(watch)->first_steps_.store(0);
    return true;  // false would stop the decode
}

void FallbackWatch::logits_filtered(abi::Context*, abi::State*, const abi::TokenData*, int n_tokens,
                                    float*, void* watch) {
    auto* self = static_cast<FallbackWatch*>(watch);
    // fetch_add returns the count before adding: the first attempt sees 0 and passes, the second
    // sees 1 and sets the flag.
    if (n_tokens == 0 && self->first_steps_.fetch_add(1) >= 1) {
        self->fell_back_.store(true);
    }
}

}  // namespace velmarin::asr

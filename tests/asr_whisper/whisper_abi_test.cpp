// Our declarations of the runtime's records against the pinned release's own header: a record
// that crosses by value with a different layout would hand the runtime garbage.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "asr_whisper/whisper_abi.hpp"
#include "ggml-backend.h"
#include "whisper.h"

namespace {

namespace abi = velmarin::asr::abi;

// Checks that records and numbers declared on our side can be exchanged in memory with the
// runtime's C interface. Each layout test builds a table of these entries through the macro below,
// holding one field's byte offset in our record and in the release's, then loops over it and
// compares the two. Sizes, alignments and enumerator values have tests of their own, since
// matching offsets prove none of them. The tests share no state and can run in any order.
struct Field {
    std::string name;
    std::size_t ours;
    std::size_t theirs;
};

// Both offsets come from the same spelling, so a field missing or renamed on either side stops the
// build instead of failing a test. The stringized spelling becomes the name in the failure
// message, and a nested path such as greedy.best_of works as well. Only positions are compared: a
// field of another type at the same offset passes.
#define VELMARIN_FIELD(ours_type, theirs_type, field)                    \
    Field {                                                              \
#field, offsetof(ours_type, field), offsetof(theirs_type, field) \
    }

// Equal totals catch what the offset tables can't, such as a member added at the end, which moves
// no earlier field.
TEST(WhisperAbi, RecordsHaveTheReleaseSizes) {
    EXPECT_EQ(sizeof(abi::ContextParams), sizeof(whisper_context_params));
    EXPECT_EQ(alignof(abi::ContextParams), alignof(whisper_context_params));
    EXPECT_EQ(sizeof(abi::FullParams), sizeof(whisper_full_params));
    EXPECT_EQ(alignof(abi::FullParams), alignof(whisper_full_params));
    EXPECT_EQ(sizeof(abi::AlignmentHeads), sizeof(whisper_aheads));
    EXPECT_EQ(sizeof(abi::VadParams), sizeof(whisper_vad_params));
    // Padding can hide a wrong enum width from the offset checks: a one-byte strategy followed by
    // a four-byte int still leaves that int at offset 4.
    EXPECT_EQ(sizeof(abi::SamplingStrategy), sizeof(whisper_sampling_strategy));
    EXPECT_EQ(sizeof(abi::Token), sizeof(whisper_token));
}

// Swapping two bools keeps the record's size, so only their offsets give it away. The table is
// kept by hand: a field left out of it is not compared.
TEST(WhisperAbi, ContextParamsFieldsSitWhereTheReleaseHasThem) {
    using O = abi::ContextParams;
    using T = whisper_context_params;
    const Field fields[] = {
        VELMARIN_FIELD(O, T, use_gpu),           VELMARIN_FIELD(O, T, flash_attn),
        VELMARIN_FIELD(O, T, gpu_device),        VELMARIN_FIELD(O, T, dtw_token_timestamps),
        VELMARIN_FIELD(O, T, dtw_aheads_preset), VELMARIN_FIELD(O, T, dtw_n_top),
        VELMARIN_FIELD(O, T, dtw_aheads),        VELMARIN_FIELD(O, T, dtw_mem_size),
    };
    for (const auto& f : fields) {
        // EXPECT lets the loop go on after a mismatch, so one run names every displaced field. A
        // single wrong width usually shifts those after it too, so look first at the earliest one
        // reported and what precedes it.
        EXPECT_EQ(f.ours, f.theirs) << f.name;
    }
}

TEST(WhisperAbi, FullParamsFieldsSitWhereTheReleaseHasThem) {
    using O = abi::FullParams;
    using T = whisper_full_params;
    // The offset of vad_params shows only where the nested record begins; the entry for its
    // samples_overlap adds the distance inside it, so a shift within that record shows as well.
    const Field fields[] = {
        VELMARIN_FIELD(O, T, strategy),
        VELMARIN_FIELD(O, T, n_threads),
        VELMARIN_FIELD(O, T, n_max_text_ctx),
        VELMARIN_FIELD(O, T, offset_ms),
        VELMARIN_FIELD(O, T, duration_ms),
        VELMARIN_FIELD(O, T, translate),
        VELMARIN_FIELD(O, T, no_context),
        VELMARIN_FIELD(O, T, no_timestamps),
        VELMARIN_FIELD(O, T, single_segment),
        VELMARIN_FIELD(O, T, print_special),
        VELMARIN_FIELD(O, T, print_progress),
        VELMARIN_FIELD(O, T, print_realtime),
        VELMARIN_FIELD(O, T, print_timestamps),
        VELMARIN_FIELD(O, T, token_timestamps),
        VELMARIN_FIELD(O, T, thold_pt),
        VELMARIN_FIELD(O, T, thold_ptsum),
        VELMARIN_FIELD(O, T, max_len),
        VELMARIN_FIELD(O, T, split_on_word),
        VELMARIN_FIELD(O, T, max_tokens),
        VELMARIN_FIELD(O, T, debug_mode),
        VELMARIN_FIELD(O, T, audio_ctx),
        VELMARIN_FIELD(O, T, tdrz_enable),
        VELMARIN_FIELD(O, T, suppress_regex),
        VELMARIN_FIELD(O, T, initial_prompt),
        VELMARIN_FIELD(O, T, carry_initial_prompt),
        VELMARIN_FIELD(O, T, prompt_tokens),
        VELMARIN_FIELD(O, T, prompt_n_tokens),
        VELMARIN_FIELD(O, T, language),
        VELMARIN_FIELD(O, T, detect_language),
        VELMARIN_FIELD(O, T, suppress_blank),
        VELMARIN_FIELD(O, T, suppress_nst),
        VELMARIN_FIELD(O, T, temperature),
        VELMARIN_FIELD(O, T, max_initial_ts),
        VELMARIN_FIELD(O, T, length_penalty),
        VELMARIN_FIELD(O, T, temperature_inc),
        VELMARIN_FIELD(O, T, entropy_thold),
        VELMARIN_FIELD(O, T, logprob_thold),
        VELMARIN_FIELD(O, T, no_speech_thold),
        VELMARIN_FIELD(O, T, greedy.best_of),
        VELMARIN_FIELD(O, T, beam_search.beam_size),
        VELMARIN_FIELD(O, T, beam_search.patience),
        VELMARIN_FIELD(O, T, new_segment_callback),
        VELMARIN_FIELD(O, T, new_segment_callback_user_data),
        VELMARIN_FIELD(O, T, progress_callback),
        VELMARIN_FIELD(O, T, progress_callback_user_data),
        VELMARIN_FIELD(O, T, encoder_begin_callback),
        VELMARIN_FIELD(O, T, encoder_begin_callback_user_data),
        VELMARIN_FIELD(O, T, abort_callback),
        VELMARIN_FIELD(O, T, abort_callback_user_data),
        VELMARIN_FIELD(O, T, logits_filter_callback),
        VELMARIN_FIELD(O, T, logits_filter_callback_user_data),
        VELMARIN_FIELD(O, T, grammar_rules),
        VELMARIN_FIELD(O, T, n_grammar_rules),
        VELMARIN_FIELD(O, T, i_start_rule),
        VELMARIN_FIELD(O, T, grammar_penalty),
        VELMARIN_FIELD(O, T, vad),
        VELMARIN_FIELD(O, T, vad_model_path),
        VELMARIN_FIELD(O, T, vad_params),
        VELMARIN_FIELD(O, T, vad_params.samples_overlap),
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.ours, f.theirs) << f.name;
    }
}

// Our record's size is not compared here, so the release's may have further members after the
// listed ones.
TEST(WhisperAbi, DevicePropsFieldsSitWhereTheReleaseHasThem) {
    using O = abi::DeviceProps;
    using T = ggml_backend_dev_props;
    const Field fields[] = {
        VELMARIN_FIELD(O, T, name),        VELMARIN_FIELD(O, T, description),
        VELMARIN_FIELD(O, T, memory_free), VELMARIN_FIELD(O, T, memory_total),
        VELMARIN_FIELD(O, T, type),        VELMARIN_FIELD(O, T, device_id),
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.ours, f.theirs) << f.name;
    }
    // The release's size is what counts, as the runtime fills in its own whole record: at 128
    // bytes it just fits, at 136 it would write past the end.
    EXPECT_LE(sizeof(ggml_backend_dev_props), 128U);  // the buffer the loader hands over
}

// A renumbered enumerator changes no size or offset and still compiles, yet would select another
// strategy or mistake one kind of device for another.
TEST(WhisperAbi, NumberingMatchesTheRelease) {
    EXPECT_EQ(static_cast<int>(abi::SamplingStrategy::Greedy), WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(static_cast<int>(abi::SamplingStrategy::BeamSearch), WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(abi::kDeviceProcessor, static_cast<std::uint32_t>(GGML_BACKEND_DEVICE_TYPE_CPU));
    EXPECT_EQ(abi::kDeviceGraphics, static_cast<std::uint32_t>(GGML_BACKEND_DEVICE_TYPE_GPU));
    EXPECT_EQ(abi::kDeviceIntegrated, static_cast<std::uint32_t>(GGML_BACKEND_DEVICE_TYPE_IGPU));
}

}  // namespace

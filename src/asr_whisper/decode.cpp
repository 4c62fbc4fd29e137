/*
 * Takes one decode from unchecked options and samples to transcript segments. decode turns down
 * bad input first, then borrows a runtime state, runs the blocking call through decode_on_state
 * and marks the state to be kept if it came out reusable. The parameters handed to the runtime
 * point into the prepared texts and at the stop token, so both must stay alive and in place until
 * that call returns. Results live in the state, so they are copied out while the borrowed state is
 * still held.
 */
#include "asr_whisper/decode.hpp"
#include "domain/utf8.hpp"

#include <algorithm>
#include <limits>

#include "asr_whisper/fallback_watch.hpp"
#include "asr_whisper/runtime_text.hpp"

namespace velmarin::asr {
namespace {

using domain::TranscribeError;

// The runtime counts time in hundredths of a second: 150 becomes 1500 ms. A negative time becomes
// zero, so no segment starts or ends before the clip.
std::chrono::nanoseconds from_centiseconds(std::int64_t t) {
    return std::chrono::milliseconds(std::max<std::int64_t>(t, 0) * 10);
}

std::vector<domain::TranscriptToken> segment_tokens(const WhisperFunctions& f,
                                                    abi::Context* context, abi::State* state,
                                                    int segment, abi::Token eot) {
    // Token texts go in as the runtime gives them, without the UTF-8 repair that segment texts
    // get, since one token may hold only part of a character.
    std::vector<domain::TranscriptToken> tokens;
    const int count = f.full_n_tokens_from_state(state, segment);
    for (int j = 0; j < count; ++j) {
        // Ids from the end-of-text token up are timestamps and other special tokens.
        if (f.full_get_token_id_from_state(state, segment, j) >= eot) {
            continue;
        }
        const char* text = f.full_get_token_text_from_state(context, state, segment, j);
        if (text == nullptr) {
            continue;
        }
        tokens.push_back({text, f.full_get_token_p_from_state(state, segment, j)});
    }
    return tokens;
}

std::vector<domain::TranscriptSegment> read_segments(const WhisperFunctions& f,
                                                     abi::Context* context, abi::State* state) {
    const abi::Token eot = f.token_eot(context);
    const int count = f.full_n_segments_from_state(state);
    std::vector<domain::TranscriptSegment> segments;
    // A negative count would turn into a huge size here, so it reserves nothing; the loop below
    // then does not run either.
    segments.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        const char* text = f.full_get_segment_text_from_state(state, i);
        domain::TranscriptSegment segment;
        // A segment without text stays in the list with its times and tokens, so positions match
        // the runtime's numbering.
        segment.text = text != nullptr ? domain::lossy_utf8(text) : std::string();
        segment.start = from_centiseconds(f.full_get_segment_t0_from_state(state, i));
        segment.end = from_centiseconds(f.full_get_segment_t1_from_state(state, i));
        segment.tokens = segment_tokens(f, context, state, i, eot);
        segments.push_back(std::move(segment));
    }
    return segments;
}

}  // namespace

bool abort_requested(void* cancel) {
    // A null pointer means a decode that cannot be cancelled. The cast must match the pointer type
    // that fill_decode_params stores as user data.
    return cancel != nullptr && static_cast<const std::stop_token*>(cancel)->stop_requested();
}

std::expected<DecodeTexts, TranscribeError> decode_texts(
    const domain::TranscriptionOptions& options) {
    DecodeTexts texts;
    auto language = c_string(options.language.value_or("auto"));
    if (!language) {
        return std::unexpected(
            TranscribeError::decode_failed("language is not a C string: " + language.error()));
    }
    texts.language = std::move(*language);
    if (options.initial_prompt) {
        auto prompt = c_string(options.initial_prompt->expose());
        if (!prompt) {
            return std::unexpected(
                TranscribeError::decode_failed("prompt is not a C string: " + prompt.error()));
        }
        texts.prompt = std::move(*prompt);
    }
    return texts;
}

abi::SamplingStrategy strategy_for(const domain::TranscriptionOptions& options) {
    return options.beam_size >= 2 ? abi::SamplingStrategy::BeamSearch
                                  : abi::SamplingStrategy::Greedy;
}

void fill_decode_params(abi::FullParams& params, const domain::TranscriptionOptions& options,
                        const DecodeTexts& texts, std::uint32_t threads,
                        const std::stop_token* cancel) {
    params.n_threads = static_cast<int>(threads);
    // Clamped because a larger unsigned value would turn negative as an int: 4,000,000,000 is
    // passed as 2,147,483,647. The beam size below is treated the same way.
    params.n_max_text_ctx = static_cast<int>(
        std::min<std::uint32_t>(options.max_context, std::numeric_limits<int>::max()));
    params.translate = false;
    params.no_timestamps = options.no_timestamps;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // Without a prompt the field keeps the runtime's default. With one it borrows the string's
    // buffer, as the language does, so `texts` must not be changed or moved before the call ends.
    if (texts.prompt) {
        params.initial_prompt = texts.prompt->c_str();
    }
    params.language = texts.language.c_str();
    // "auto" detects the language and goes on to transcribe; the runtime's detect_language flag
    // would stop right after detecting it, with no segments.
    params.detect_language = false;
    params.entropy_thold = options.entropy_threshold;
    params.beam_search.beam_size = static_cast<int>(
        std::min<std::uint32_t>(options.beam_size, std::numeric_limits<int>::max()));
    params.abort_callback = abort_requested;
    // The field takes a non-const pointer; casting const away is harmless because abort_requested
    // casts back to const and only reads.
    params.abort_callback_user_data = const_cast<std::stop_token*>(cancel);
}

std::expected<DecodeTexts, TranscribeError> prepare_decode(
    std::span<const float> samples, const domain::TranscriptionOptions& options) {
    // The runtime takes the sample count as an int, so this check is what keeps the cast in
    // decode_on_state exact. The limit of 2,147,483,647 samples is about 37 hours at 16 kHz.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(TranscribeError::decode_failed(
            std::to_string(samples.size()) + " samples are more than one decode takes"));
    }
    return decode_texts(options);
}

DecodedOnState decode_on_state(const ResidentModel& entry, abi::State* state,
                               std::span<const float> samples,
                               const domain::TranscriptionOptions& options,
                               const DecodeTexts& texts, std::uint32_t threads,
                               const std::stop_token& cancel) {
    const WhisperFunctions& f = entry.runtime()->functions();
    abi::FullParams* defaults = f.full_default_params_by_ref(strategy_for(options));
    // The defaults belong to the runtime, so they are copied before being freed, and only the copy
    // is changed.
    abi::FullParams params = *defaults;
    f.free_params(defaults);
    fill_decode_params(params, options, texts, threads, &cancel);
    // Where the library may not reseed its first decoder, only a greedy decode that did not fall
    // back leaves a state that serves the next one as a fresh one would.
    const bool any_decode = entry.runtime()->kept_state_reuse().rule == KeptStateRule::AnyDecode;
    const bool greedy = strategy_for(options) == abi::SamplingStrategy::Greedy;
    FallbackWatch fallback;
    if (!any_decode && greedy) {
        fallback.watch(params);
    }

    // The runtime mirrors the first samples of a clip into its spectrogram's padding and reads
    // past the end of one that is too short; it also needs one whole frame to detect a
    // language. Silence after the clip adds no words.
    std::vector<float> padded;
    // A clip of 150 samples gets 250 zeros after it, and an empty one becomes 400 zeros. `padded`
    // is declared outside this block because `samples` becomes a view of it and is read by the
    // call below.
    if (samples.size() < kShortestDecode) {
        padded.assign(kShortestDecode, 0.0F);
        std::ranges::copy(samples, padded.begin());
        samples = padded;
    }

    const auto started = std::chrono::steady_clock::now();
    const int result = f.full_with_state(entry.context(), state, params, samples.data(),
                                         static_cast<int>(samples.size()));
    const auto decode_time = std::chrono::steady_clock::now() - started;

    // Settled before cancellation is looked at: a token stopped just after the runtime finished
    // yields a cancelled result with a state that is still good. Under the stricter rule a beam of
    // 5 gives false even when the call succeeds.
    const bool reusable = result == 0 && (any_decode || (greedy && !fallback.fell_back()));
    // Must come before the check of `result`: a call stopped by the abort callback also returns an
    // error code, and would otherwise be reported as a failed decode.
    if (cancel.stop_requested()) {
        return {std::unexpected(TranscribeError::cancelled()), reusable};
    }
    if (result != 0) {
        return {std::unexpected(TranscribeError::decode_failed("whisper_full_with_state returned " +
                                                               std::to_string(result))),
                false};
    }
    return {Decoded{read_segments(f, entry.context(), state),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(decode_time)},
            reusable};
}

std::expected<Decoded, TranscribeError> decode(const ResidentModel& entry,
                                               std::span<const float> samples,
                                               const domain::TranscriptionOptions& options,
                                               std::uint32_t threads, std::uint32_t lanes,
                                               const std::stop_token& cancel) {
    const auto texts = prepare_decode(samples, options);
    if (!texts) {
        return std::unexpected(texts.error());
    }
    auto lease = entry.states().take();
    if (!lease) {
        return std::unexpected(TranscribeError::decode_failed("whisper_init_state returned null"));
    }
    auto decoded = decode_on_state(entry, lease->get(), samples, options, *texts, threads, cancel);
    // The state has to be marked while the lease still holds it. After a failed decode it is not
    // marked, so the next decode cannot pick up what that one left behind.
    if (decoded.state_reusable) {
        lease->keep(lanes);
    }
    // A member of a local is not moved on return by itself; without the move all segments would be
    // copied.
    return std::move(decoded.result);
}

}  // namespace velmarin::asr

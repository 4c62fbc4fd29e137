/*
 * Turns what a client announces about its audio, and the audio bytes themselves, into the values a
 * decode needs. The format is settled and checked first; chunks are then counted and converted
 * with that same encoding, and the count can be held against a limit worked out from the longest
 * audio allowed. The functions keep no state: samples gather in the caller's vector.
 */
#include "services/transcription_audio.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace velmarin::services {

v1::AudioFormat announced_format(const v1::Begin& begin) {
    if (begin.has_format()) {
        return begin.format();
    }
    v1::AudioFormat format;
    format.set_sample_rate(16'000);
    format.set_channels(1);
    format.set_encoding(v1::AudioFormat::ENCODING_PCM_S16LE);
    return format;
}

std::optional<std::string> unsupported_format(const v1::AudioFormat& format) {
    const bool encoding_ok = format.encoding() == v1::AudioFormat::ENCODING_PCM_S16LE ||
                             format.encoding() == v1::AudioFormat::ENCODING_PCM_F32LE;
    // A channel count of 0, which is what an unset field reads as, passes as mono; the sample rate
    // has no such leeway.
    if (format.sample_rate() == 16'000 && format.channels() <= 1 && encoding_ok) {
        return std::nullopt;
    }
    return "unsupported audio format: " + std::to_string(format.sample_rate()) + " Hz, " +
           std::to_string(format.channels()) + " channel(s), encoding " +
           std::to_string(static_cast<int>(format.encoding())) +
           ". This server takes 16 kHz mono PCM.";
}

std::size_t chunk_samples(v1::AudioFormat::Encoding encoding, std::size_t bytes) {
    // Whole-number division: 7 bytes hold 3 samples of 16 bits, or 1 of 32 bits.
    return encoding == v1::AudioFormat::ENCODING_PCM_F32LE ? bytes / 4 : bytes / 2;
}

void append_samples(v1::AudioFormat::Encoding encoding, std::string_view data,
                    std::vector<float>& samples) {
    const auto count = chunk_samples(encoding, data.size());
    const auto first = samples.size();
    samples.resize(first + count);
    // Taken after the resize, which may move the storage.
    float* out = samples.data() + first;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (encoding == v1::AudioFormat::ENCODING_PCM_F32LE) {
        // The bytes are copied as they stand, which gives the right floats only on a little-endian
        // machine; a build for another stops here.
        static_assert(std::endian::native == std::endian::little);
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Low byte first: the bytes 0x00 0x80 make 0x8000, which reads as -32768 and scales to
        // -1.0, while the highest value, 32767, stays just below 1.0.
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
        out[i] = static_cast<float>(value) * (1.0F / 32768.0F);
    }
}

std::uint64_t sample_limit(std::chrono::seconds max_audio) {
    // A negative length counts as zero; cast as it is, it would become a huge limit.
    const auto seconds = static_cast<std::uint64_t>(max_audio.count() < 0 ? 0 : max_audio.count());
    // Checked by division, because the product would already have wrapped round by the time it
    // could be compared.
    if (seconds > std::numeric_limits<std::uint64_t>::max() / domain::kSampleRate) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return seconds * domain::kSampleRate;
}

domain::TranscriptionOptions options_from_proto(const v1::Begin& begin) {
    domain::TranscriptionOptions options;
    if (!begin.has_options()) {
        return options;
    }
    const auto& o = begin.options();
    if (!o.language().empty() && o.language() != "auto") {
        options.language = o.language();
    }
    if (!o.initial_prompt().empty()) {
        options.initial_prompt = domain::Sensitive(o.initial_prompt());
    }
    if (o.beam_size() != 0) {
        options.beam_size = o.beam_size();
    }
    if (o.max_context() != 0) {
        options.max_context = o.max_context();
    }
    if (o.entropy_threshold() != 0.0F) {
        options.entropy_threshold = o.entropy_threshold();
    }
    options.no_timestamps = o.no_timestamps();
    return options;
}

}  // namespace velmarin::services

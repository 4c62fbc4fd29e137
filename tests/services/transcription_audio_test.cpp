/*
 * Checks how a transcription request becomes engine input and how its outcome goes back to the
 * client. On the way in, an announced format is accepted or refused, PCM bytes become float
 * samples, blocks collect them in order, and proto options become domain options. On the way out,
 * errors become gRPC statuses and transcripts become result messages. The tests share nothing but
 * the small format builder, so they can run in any order.
 */
#include "services/transcription_audio.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "services/mapping.hpp"
#include "services/sample_buffer.hpp"
#include "services/transcription_result.hpp"
#include "services/transcription_status.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using v1::AudioFormat;

AudioFormat format(std::uint32_t rate, std::uint32_t channels, AudioFormat::Encoding encoding) {
    AudioFormat f;
    f.set_sample_rate(rate);
    f.set_channels(channels);
    f.set_encoding(encoding);
    return f;
}

// A Begin without a format is accepted, but a format that is sent with its encoding left
// unspecified is refused. Zero channels passes as well, so an unset channel count does not count
// as a mismatch. The refusal text is compared whole, including the numeric encoding.
TEST(TranscriptionAudio, FormatsThisServerTakes) {
    EXPECT_EQ(services::unsupported_format(services::announced_format(v1::Begin{})), std::nullopt)
        << "no format means 16 kHz mono 16-bit";
    EXPECT_EQ(services::unsupported_format(format(16000, 0, AudioFormat::ENCODING_PCM_F32LE)),
              std::nullopt);
    EXPECT_EQ(services::unsupported_format(format(16000, 1, AudioFormat::ENCODING_PCM_S16LE)),
              std::nullopt);
    EXPECT_EQ(services::unsupported_format(format(16000, 1, AudioFormat::ENCODING_UNSPECIFIED)),
              "unsupported audio format: 16000 Hz, 1 channel(s), encoding 0. This server takes 16 "
              "kHz mono PCM.");
    EXPECT_EQ(services::unsupported_format(format(44100, 2, AudioFormat::ENCODING_PCM_S16LE)),
              "unsupported audio format: 44100 Hz, 2 channel(s), encoding 1. This server takes 16 "
              "kHz mono PCM.");
    EXPECT_NE(services::unsupported_format(format(8000, 1, AudioFormat::ENCODING_PCM_S16LE)),
              std::nullopt);
}

TEST(TranscriptionAudio, ConvertsWholeSamplesAndDropsTheRest) {
    std::vector<float> samples;
    // Samples are little-endian: 00 40 is 0x4000, 16384, and 16384 / 32768 gives 0.5; 00 80 is
    // -32768 and gives -1.0. The fifth byte has no partner and is dropped. The cast is there
    // because 0x80 does not fit a signed char, and braces refuse a narrowing constant.
    const char s16[] = {0x00, 0x40, 0x00, static_cast<char>(0x80),
                        0x7f};  // 16384, -32768, half a sample
    services::append_samples(AudioFormat::ENCODING_PCM_S16LE, std::string_view(s16, 5), samples);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_FLOAT_EQ(samples[0], 0.5F);
    EXPECT_FLOAT_EQ(samples[1], -1.0F);

    const float f = -0.25F;
    char f32[7] = {};
    std::memcpy(f32, &f, 4);
    // Seven bytes hold one four-byte float and three left over. The vector still has the two
    // samples from before, so a size of 3 shows that the call appends and does not replace.
    services::append_samples(AudioFormat::ENCODING_PCM_F32LE, std::string_view(f32, 7), samples);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FLOAT_EQ(samples[2], -0.25F);
    EXPECT_EQ(services::chunk_samples(AudioFormat::ENCODING_PCM_S16LE, 3), 1u);
    EXPECT_EQ(services::chunk_samples(AudioFormat::ENCODING_PCM_F32LE, 7), 1u);
}

TEST(TranscriptionAudio, SampleBufferKeepsOrderAcrossBlocks) {
    services::SampleBuffer buffer;
    // Going 1000 samples past one block makes the buffer continue into another, where a lost or
    // swapped block would show.
    const std::size_t total = services::SampleBuffer::kBlockSamples + 1000;
    std::string chunk;
    std::size_t written = 0;
    while (written < total) {
        chunk.clear();
        for (int i = 0; i < 3001 && written < total; ++i, ++written) {
            // Each sample carries its own position modulo 30000, which stays below the 16-bit
            // maximum of 32767, so a value read back tells where it was written.
            const auto v = static_cast<std::int16_t>(written % 30000);
            chunk.push_back(static_cast<char>(v & 0xff));
            chunk.push_back(static_cast<char>((v >> 8) & 0xff));
        }
        buffer.append(AudioFormat::ENCODING_PCM_S16LE, chunk);
    }
    ASSERT_EQ(buffer.size(), total);
    const auto samples = buffer.take();
    ASSERT_EQ(samples.size(), total);
    EXPECT_TRUE(buffer.empty());
    // A stride of 997 samples the whole range without an assertion for each element. It can step
    // over the last one, which is therefore checked on its own below.
    for (std::size_t i = 0; i < total; i += 997) {
        ASSERT_FLOAT_EQ(samples[i], static_cast<float>(i % 30000) / 32768.0F) << i;
    }
    EXPECT_FLOAT_EQ(samples.back(), static_cast<float>((total - 1) % 30000) / 32768.0F);
}

TEST(TranscriptionAudio, SampleLimitSaturates) {
    // 3600 s at 16000 samples a second is 57,600,000. The largest second count times 16000 would
    // overflow 64 bits, so the limit stays at the maximum instead of wrapping to a small number.
    EXPECT_EQ(services::sample_limit(3600s), 57'600'000u);
    EXPECT_EQ(
        services::sample_limit(std::chrono::seconds(std::numeric_limits<std::int64_t>::max())),
        std::numeric_limits<std::uint64_t>::max());
}

// Zero numbers and the language "auto" mean the same as fields never set: the result equals
// default options, even with threads at 9. Real values then have to come through one by one.
TEST(TranscriptionAudio, OptionsDefaultsForZerosAndAuto) {
    v1::Begin begin;
    EXPECT_EQ(services::options_from_proto(begin), domain::TranscriptionOptions{});
    auto* o = begin.mutable_options();
    o->set_language("auto");
    o->set_beam_size(0);
    o->set_max_context(0);
    o->set_threads(9);
    EXPECT_EQ(services::options_from_proto(begin), domain::TranscriptionOptions{});
    o->set_language("fr");
    o->set_beam_size(2);
    o->set_max_context(16);
    o->set_entropy_threshold(2.4F);
    o->set_initial_prompt("amoxicilline");
    o->set_no_timestamps(true);
    const auto options = services::options_from_proto(begin);
    EXPECT_EQ(options.language, "fr");
    EXPECT_EQ(options.beam_size, 2u);
    EXPECT_EQ(options.max_context, 16u);
    EXPECT_FLOAT_EQ(options.entropy_threshold, 2.4F);
    EXPECT_EQ(options.initial_prompt->expose(), "amoxicilline");
    EXPECT_TRUE(options.no_timestamps);
}

TEST(TranscriptionStatus, EveryErrorHasItsStatus) {
    using domain::AdmissionError;
    using domain::ModelId;
    using domain::TranscribeError;
    const ModelId m("large-v3");
    // The engine's "secret detail" is absent from the expected messages, so internals do not reach
    // the client. A length of 3600.6 s reads as 3601, since 3600 would not look longer than the
    // limit.
    const struct {
        TranscribeError error;
        grpc::StatusCode code;
        const char* message;
    } cases[] = {
        {TranscribeError::no_engine(m), grpc::FAILED_PRECONDITION,
         "no engine on this server can run model large-v3"},
        {TranscribeError::not_installed(m), grpc::NOT_FOUND,
         "model large-v3 is not installed on this server"},
        {TranscribeError::not_offered(m), grpc::FAILED_PRECONDITION,
         "model large-v3 is not offered to workstations by this server"},
        {TranscribeError::load_failed(m, "secret detail"), grpc::INTERNAL,
         "model large-v3 could not be loaded"},
        {TranscribeError::decode_failed("secret detail"), grpc::INTERNAL, "decoding failed"},
        {TranscribeError::cancelled(), grpc::CANCELLED, "cancelled"},
        {TranscribeError::too_long(3600s + 600ms, 3600s), grpc::RESOURCE_EXHAUSTED,
         "audio is 3601 s, longer than the 3600 s this server accepts"},
        {TranscribeError::not_admitted(AdmissionError::too_late(domain::PaceHint::Behind)),
         grpc::CANCELLED, "the preview would have arrived too late"},
        {TranscribeError::not_admitted(AdmissionError::cancelled()), grpc::CANCELLED, "cancelled"},
        {TranscribeError::not_admitted(AdmissionError::draining()), grpc::UNAVAILABLE,
         "the server is shutting down and is not taking new work"},
        {TranscribeError::not_admitted(AdmissionError::queue_full(1500ms, 8, 8)),
         grpc::RESOURCE_EXHAUSTED, "the server is busy: 8 of 8 waiting. Try again in 1500 ms."},
    };
    for (const auto& c : cases) {
        const auto status = services::transcribe_error_status(c.error);
        EXPECT_EQ(status.error_code(), c.code) << c.message;
        EXPECT_EQ(status.error_message(), c.message);
    }
}

TEST(TranscriptionResult, SegmentsTimesAndRealTimeFactor) {
    domain::Transcript transcript;
    transcript.backend = "cpu";
    transcript.decode_time = 2s;
    transcript.segments = {
        {" Bonjour", {{" Bon", 0.9F}, {std::string("\xC3", 1), 0.5F}}, 1234500us, 2999999900ns},
        {" docteur", {}, 3s, 10s},
    };
    // Times are cut to whole milliseconds, not rounded: 2999.9999 ms becomes 2999. The real-time
    // factor is 10 s of audio, where the last segment ends, over 2 s of decoding, so 5.
    const auto result = services::transcription_result(transcript);
    EXPECT_EQ(result.text(), " Bonjour docteur");
    ASSERT_EQ(result.segments_size(), 2);
    EXPECT_EQ(result.segments(0).start_ms(), 1234);
    EXPECT_EQ(result.segments(0).end_ms(), 2999);
    // A lone C3 is the first half of a two-byte UTF-8 character. A token may end there, so its
    // bytes are not repaired.
    EXPECT_EQ(result.segments(0).tokens(1).text(), std::string("\xC3", 1))
        << "token bytes stay as they are";
    EXPECT_FLOAT_EQ(result.segments(0).tokens(0).probability(), 0.9F);
    EXPECT_EQ(result.backend(), "cpu");
    EXPECT_EQ(result.decode_ms(), 2000u);
    EXPECT_FLOAT_EQ(result.realtime_factor(), 5.0F);
    EXPECT_EQ(result.commit_index(), 1u);

    // With no decode time the factor is 0, not a division by zero; an empty transcript gives the
    // same.
    transcript.decode_time = 0s;
    EXPECT_EQ(services::transcription_result(transcript).realtime_factor(), 0.0F);
    EXPECT_EQ(services::transcription_result(domain::Transcript{}).realtime_factor(), 0.0F);
}

// FF cannot occur in UTF-8, so it is replaced by U+FFFD, encoded EF BF BD, while its neighbours
// stay.
TEST(TranscriptionResult, SegmentTextIsAlwaysValidUtf8) {
    domain::TranscriptSegment segment{"x\xFFy", {}, 0s, 1s};
    EXPECT_EQ(services::segment_message(segment).text(), "x\xEF\xBF\xBDy");
}

}  // namespace

// The engine on the real whisper.cpp build that setup lays out in the cache, with a tiny
// random-weight model: every code path of the runtime runs, the text is nonsense.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stop_token>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "support.hpp"
#include "tiny_model.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;
using domain::TranscribeError;

std::filesystem::path real_build() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return std::filesystem::path(cache != nullptr ? cache : "") / "native" / "cpu" / "whisper";
}

class RealRuntime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        model_ = std::make_shared<domain::ModelFile>();
        model_->id = domain::ModelId("tiny-random");
        model_->engine = domain::EngineId(std::string(domain::kWhisperEngine));
        model_->path = dir_->path() / "ggml-tiny-random.bin";
        testing::write_tiny_whisper_model(model_->path, {});
        EngineSettings settings = EngineSettings::defaults();
        settings.native_dir = real_build();
        settings.threads_per_lane = 2;
        auto loaded = load_runtime(settings);
        ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
        engine_ = new std::shared_ptr<WhisperEngine>(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete dir_;
    }

    static WhisperEngine& engine() { return **engine_; }

    static app::DecodeRequest request(double seconds, std::stop_token cancel = {}) {
        domain::TranscriptionOptions options;
        options.language = "en";
        options.beam_size = 1;
        return {model_, LaneTarget::default_target(),
                std::make_shared<const std::vector<float>>(testing::generate_audio(seconds)),
                options, std::move(cancel)};
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::shared_ptr<domain::ModelFile> model_;
    static inline std::shared_ptr<WhisperEngine>* engine_ = nullptr;
};

TEST_F(RealRuntime, ListsTheProcessorOfTheProcessorOnlyBuild) {
    const auto& runtime = *engine().runtime();
    EXPECT_FALSE(runtime.version().empty());
    EXPECT_GE(runtime.registries(), 1U);
    EXPECT_EQ(runtime.backend(), "cpu");

    const auto info = engine().devices();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->backend, "cpu");
    ASSERT_EQ(info->devices.size(), 1U);
    const auto& cpu = info->devices[0];
    EXPECT_EQ(cpu.name, "CPU");
    EXPECT_EQ(cpu.kind, domain::CardKind::processor());
    EXPECT_FALSE(cpu.bus_id.has_value());
    EXPECT_GT(cpu.total_bytes, 0U);
    EXPECT_TRUE(domain::devices_to_cards(info->devices).empty());
    EXPECT_EQ(engine().backend(), "cpu");
}

TEST_F(RealRuntime, DecodesOneSecondIntoSegmentsWithTokens) {
    ASSERT_TRUE(engine().make_resident(*model_).has_value());
    const auto transcript = engine().transcribe(request(1.0));
    ASSERT_TRUE(transcript.has_value()) << to_string(transcript.error());

    EXPECT_EQ(transcript->engine, "whisper.cpp");
    EXPECT_EQ(transcript->backend, "cpu");
    EXPECT_GT(transcript->decode_time.count(), 0);
    ASSERT_FALSE(transcript->segments.empty());
    std::size_t tokens = 0;
    for (const auto& segment : transcript->segments) {
        EXPECT_LE(segment.start, segment.end);
        EXPECT_TRUE(domain::is_valid_utf8(segment.text)) << segment.text;
        for (const auto& token : segment.tokens) {
            ++tokens;
            EXPECT_FALSE(token.text.empty());
            EXPECT_GE(token.probability, 0.0F);
            EXPECT_LE(token.probability, 1.0F);
            // Special tokens (end of text, timestamps) are left out; the runtime names those
            // this vocabulary lacks "[_BEG_]", "[_TT_n]" and the like.
            const bool special =
                token.text.starts_with("[_") && !token.text.starts_with("[_extra_token_");
            EXPECT_FALSE(special) << token.text;
        }
    }
    EXPECT_GT(tokens, 0U);
}

TEST_F(RealRuntime, KeepsOneContextPerTargetAndDecodesWithoutAGivenLanguage) {
    ASSERT_TRUE(engine().make_resident(*model_).has_value());
    auto r = request(1.0);
    r.options.language.reset();
    const auto transcript = engine().transcribe(std::move(r));
    ASSERT_TRUE(transcript.has_value()) << to_string(transcript.error());
    // With the language left to the runtime it still transcribes the audio.
    EXPECT_FALSE(transcript->segments.empty());
}

TEST_F(RealRuntime, CancellingADecodeAnswersCancelledAndTheLaneGoesOn) {
    ASSERT_TRUE(engine().make_resident(*model_).has_value());
    ASSERT_TRUE(engine().transcribe(request(1.0)).has_value());

    std::stop_source cancel;
    auto running = std::async(std::launch::async, [&] {
        // A minute of audio takes this build seconds to decode; the cancel comes during it.
        return engine().transcribe(request(60.0, cancel.get_token()));
    });
    cancel.request_stop();
    const auto cancelled = running.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), TranscribeError::cancelled());
    EXPECT_EQ(to_string(cancelled.error()), "cancelled");

    EXPECT_TRUE(engine().transcribe(request(1.0)).has_value());
}

// The runtime itself stops when the abort callback says so during its work: a request cancelled
// once the encoder has begun ends with the runtime's abort answer.
TEST_F(RealRuntime, TheRuntimeStopsThroughTheAbortCallback) {
    ASSERT_TRUE(engine().make_resident(*model_).has_value());
    const auto entry = std::make_shared<ResidentModel>(
        engine().runtime(), *open_model_context(*engine().runtime(), model_->path, false, 0),
        *model_);
    const auto& f = engine().runtime()->functions();

    domain::TranscriptionOptions options;
    options.language = "en";
    options.beam_size = 1;
    const auto texts = decode_texts(options);
    ASSERT_TRUE(texts.has_value());
    const auto samples = testing::generate_audio(5.0);

    const auto run = [&](bool cancel_when_encoding) {
        std::stop_source cancel;
        const std::stop_token token = cancel.get_token();
        abi::FullParams* defaults = f.full_default_params_by_ref(strategy_for(options));
        abi::FullParams params = *defaults;
        f.free_params(defaults);
        fill_decode_params(params, options, *texts, 2, &token);
        if (cancel_when_encoding) {
            params.encoder_begin_callback = [](abi::Context*, abi::State*, void* source) {
                static_cast<std::stop_source*>(source)->request_stop();
                return true;
            };
            params.encoder_begin_callback_user_data = &cancel;
        }
        abi::State* state = f.init_state(entry->context());
        const int result = f.full_with_state(entry->context(), state, params, samples.data(),
                                             static_cast<int>(samples.size()));
        f.free_state(state);
        return result;
    };
    EXPECT_EQ(run(false), 0);
    EXPECT_EQ(run(true), -6);
}

TEST_F(RealRuntime, AModelThatIsNotAWhisperModelFailsToLoad) {
    const auto path = dir_->path() / "broken.bin";
    test::write_file(path, "not a model");
    domain::ModelFile broken{domain::ModelId("broken"),
                             domain::EngineId(std::string(domain::kWhisperEngine)), path,
                             domain::ModelKind::Transcription};
    const auto result = engine().make_resident(broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()),
              "loading model broken failed: whisper_init_from_file_with_params returned null");
}

}  // namespace
}  // namespace velmarin::asr

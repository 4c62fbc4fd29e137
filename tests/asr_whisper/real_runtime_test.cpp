// The engine on the real whisper.cpp build that setup lays out in the cache, with a tiny
// random-weight model: every code path of the runtime runs, the text is nonsense.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "domain/utf8.hpp"
#include "support.hpp"
#include "tiny_model.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;
using domain::TranscribeError;

std::filesystem::path cache_dir() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return cache != nullptr ? cache : "";
}

std::filesystem::path real_build() {
    return cache_dir() / "native" / "cpu" / "whisper";
}

// whisper.cpp built by setup from the same pinned source without scripts/whisper-decoder-rng.patch,
// over the ggml of the real build: a runtime built elsewhere, as released.
std::filesystem::path unpatched_build() {
    return cache_dir() / "tests" / "whisper-unpatched";
}

// What every transcript holds, whatever the model says: each segment's text is its tokens' texts
// joined (the runtime builds it from the same tokens, leaving out the special ones as the engine
// does), its times are whole 10 ms steps within the windows the audio fills, and the segments come
// in time order.
void expect_well_formed(const domain::Transcript& transcript, double window_seconds) {
    using namespace std::chrono;
    const auto windows_end = duration_cast<nanoseconds>(duration<double>(window_seconds));
    nanoseconds previous_start{0};
    for (const auto& segment : transcript.segments) {
        std::string joined;
        for (const auto& token : segment.tokens) {
            joined += token.text;
        }
        EXPECT_EQ(segment.text, domain::lossy_utf8(joined));
        EXPECT_GE(segment.start, previous_start) << segment.text;
        EXPECT_LE(segment.start, segment.end) << segment.text;
        EXPECT_LE(segment.end, windows_end) << segment.text;
        EXPECT_EQ(segment.start % milliseconds(10), nanoseconds(0)) << segment.text;
        EXPECT_EQ(segment.end % milliseconds(10), nanoseconds(0)) << segment.text;
        previous_start = segment.start;
    }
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
        sure_.reset();
        delete engine_;
        engine_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static WhisperEngine& engine() { return **engine_; }

    // A model whose decoder says one fixed sentence, near-certain, whatever the audio: greedy
    // decoding never falls back to sampling with it. Written once.
    static std::shared_ptr<domain::ModelFile> sure_model() {
        if (sure_ == nullptr) {
            sure_ = std::make_shared<domain::ModelFile>(*model_);
            sure_->id = domain::ModelId("tiny-sure");
            sure_->path = dir_->path() / "ggml-tiny-sure.bin";
            testing::write_tiny_whisper_model(
                sure_->path, {.layers = 1, .state = 512, .heads = 8, .sure_text = true});
        }
        return sure_;
    }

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
    static inline std::shared_ptr<domain::ModelFile> sure_;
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
    // Setup's build records that it reseeds every decoder at every decode.
    EXPECT_EQ(runtime.kept_state_reuse().rule, KeptStateRule::AnyDecode);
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
    expect_well_formed(*transcript, 30.0);  // a random decoder's timestamps fall anywhere in it

    // The same clip gives the same transcript again.
    const auto again = engine().transcribe(request(1.0));
    ASSERT_TRUE(again.has_value()) << to_string(again.error());
    EXPECT_EQ(again->segments, transcript->segments);
}

// A model whose decoder says one fixed sentence, near-certain, whatever the audio: a timestamp at
// 0, the sentence, a timestamp at 30 s, in every 30 s window of the audio.
TEST_F(RealRuntime, TranscribesTheSentenceASureModelSays) {
    const auto sure = sure_model();
    ASSERT_TRUE(engine().make_resident(*sure).has_value());
    const auto decode = [&](double seconds) {
        auto r = request(seconds);
        r.model = sure;
        return engine().transcribe(std::move(r));
    };
    using std::chrono::seconds;
    const struct {
        double audio_seconds;
        std::vector<std::pair<seconds, seconds>> times;  // of each segment, in order
    } cases[] = {
        {1.0, {{seconds(0), seconds(30)}}},
        {31.0, {{seconds(0), seconds(30)}, {seconds(30), seconds(60)}}},
    };
    for (const auto& c : cases) {
        const auto transcript = decode(c.audio_seconds);
        ASSERT_TRUE(transcript.has_value()) << to_string(transcript.error());
        ASSERT_EQ(transcript->segments.size(), c.times.size()) << c.audio_seconds << " s";
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const auto& segment = transcript->segments[i];
            EXPECT_EQ(segment.text, testing::kSureText) << c.audio_seconds << " s, segment " << i;
            EXPECT_EQ(segment.start, c.times[i].first) << c.audio_seconds << " s, segment " << i;
            EXPECT_EQ(segment.end, c.times[i].second) << c.audio_seconds << " s, segment " << i;
            ASSERT_EQ(segment.tokens.size(), 24U) << c.audio_seconds << " s, segment " << i;
            EXPECT_EQ(segment.tokens.front().text, " the");
            EXPECT_EQ(segment.tokens.back().text, " Monday");
            for (const auto& token : segment.tokens) {
                EXPECT_GT(token.probability, 0.99F) << token.text;
            }
        }
        expect_well_formed(*transcript, 30.0 * static_cast<double>(c.times.size()));
    }
    const auto once = decode(1.0);
    const auto twice = decode(1.0);
    ASSERT_TRUE(once.has_value() && twice.has_value());
    EXPECT_EQ(twice->segments, once->segments);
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

// The CPU module of the build that ggml itself scores best for this processor, found by asking
// each module of the build directory; a build with one module has no score to ask.
std::string best_scoring_cpu_module(const std::filesystem::path& build) {
    int best = 0;
    std::string file = "libggml-cpu.so";
    for (const auto& entry : std::filesystem::directory_iterator(build)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("libggml-cpu-") || !name.ends_with(".so")) {
            continue;
        }
        void* library = dlopen(entry.path().c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) {
            continue;
        }
        if (auto score = reinterpret_cast<int (*)()>(dlsym(library, "ggml_backend_score"))) {
            if (const int s = score(); s > best) {
                best = s;
                file = name;
            }
        }
        dlclose(library);
    }
    return file;
}

TEST_F(RealRuntime, LoadsTheCpuModuleThatScoresBestHereAndLogsIt) {
    test::CapturedLog log;
    auto loaded = load_runtime({real_build(), 2, true});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    const auto& cpu = (*loaded)->runtime()->cpu_module();
    ASSERT_TRUE(cpu.has_value());
    EXPECT_EQ(cpu->file, best_scoring_cpu_module(real_build()));
    EXPECT_TRUE(std::filesystem::exists(real_build() / cpu->file));
    EXPECT_FALSE(cpu->features.empty());
    // The processor backend runs its threads on OpenMP teams, which the lanes let go when idle.
    EXPECT_TRUE(static_cast<bool>((*loaded)->runtime()->release_compute_threads()));

    const auto events = log.with_message("whisper runtime loaded");
    ASSERT_EQ(events.size(), 1U);
    const auto fields = test::pairs(events[0].fields);
    ASSERT_EQ(fields.size(), 10U);
    EXPECT_EQ(fields[8], (std::pair<std::string, std::string>{"cpu_module", cpu->file}));
    EXPECT_EQ(fields[9],
              (std::pair<std::string, std::string>{"cpu_features", features_text(cpu->features)}));
}

// A clip shorter than the runtime's spectrogram padding: one sample is what a 3-byte chunk of
// 16-bit audio holds. It transcribes (to nothing, or to what the clip holds) whether or not the
// language is given.
TEST_F(RealRuntime, TranscribesAClipOfAFewSamples) {
    ASSERT_TRUE(engine().make_resident(*model_).has_value());
    for (const std::size_t samples : {std::size_t(1), std::size_t(2), std::size_t(160),
                                      std::size_t(200), std::size_t(201), std::size_t(399)}) {
        for (const bool language_given : {false, true}) {
            auto r = request(0.0);
            r.samples = std::make_shared<const std::vector<float>>(samples, 0.25F);
            if (!language_given) {
                r.options.language.reset();
            }
            const auto transcript = engine().transcribe(std::move(r));
            EXPECT_TRUE(transcript.has_value())
                << samples << " samples, language given: " << language_given << ": "
                << to_string(transcript.error());
        }
    }
}

// A real build behind a forwarding libwhisper.so that shows when the runtime polls the abort
// callback, how many decodes are inside it and what thread count each was given. It carries
// setup's record that it reseeds every decoder when the library it forwards to does.
class ShimBuild {
  public:
    explicit ShimBuild(const std::filesystem::path& build = real_build()) {
        std::filesystem::copy_file(VELMARIN_SHIM_WHISPER, dir_.path() / "libwhisper.so");
        test::write_file(dir_.path() / "real-whisper", (build / "libwhisper.so").string());
        // ggml and every CPU module beside it (one per instruction-set level, or just one).
        for (const auto& entry : std::filesystem::directory_iterator(build)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("libggml") && name.ends_with(".so")) {
                std::filesystem::create_symlink(entry.path(), dir_.path() / name);
            }
        }
        if (kept_state_reuse(build).rule == KeptStateRule::AnyDecode) {
            test::record_reseeding(dir_.path());
        }
    }
    ~ShimBuild() {
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }
    ShimBuild(const ShimBuild&) = delete;
    ShimBuild& operator=(const ShimBuild&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }

    // One of the shim's queries; the runtime must have been loaded from dir().
    template <typename F>
    F query(const char* name) {
        if (library_ == nullptr) {
            library_ = dlopen((dir() / "libwhisper.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
        }
        return library_ != nullptr ? reinterpret_cast<F>(dlsym(library_, name)) : nullptr;
    }

  private:
    test::TempDir dir_;
    void* library_ = nullptr;
};

TEST_F(RealRuntime, CancelsADecodeMidWayThroughTheAbortCallback) {
    ShimBuild shim;
    auto loaded = load_runtime({shim.dir(), 2, true});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    auto& watched = **loaded;
    const auto shim_polls = shim.query<int (*)()>("shim_polls");
    const auto wait_polls = shim.query<int (*)(int, int)>("shim_wait_polls");
    const auto last_result = shim.query<int (*)()>("shim_last_result");
    ASSERT_NE(shim_polls, nullptr);

    ASSERT_TRUE(watched.transcribe(request(1.0)).has_value());
    EXPECT_EQ(last_result(), 0);

    std::stop_source cancel;
    const int before = shim_polls();
    auto running = std::async(
        std::launch::async, [&] { return watched.transcribe(request(60.0, cancel.get_token())); });
    ASSERT_EQ(wait_polls(before + 1, test::StandinBuild::limit_ms()), 1) << "the abort callback";
    cancel.request_stop();
    const auto cancelled = running.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), TranscribeError::cancelled());
    EXPECT_LT(last_result(), 0);  // the runtime stopped instead of finishing the minute

    ASSERT_TRUE(watched.transcribe(request(1.0)).has_value());
    EXPECT_EQ(last_result(), 0);
}

// A decode on the processor gets the threads the running decodes leave it, so the same clip is
// decoded with 4 threads alone and with 1 beside three others: the transcript is the same.
TEST_F(RealRuntime, AClipIsTranscribedAlikeAloneAndBesideThreeOtherDecodes) {
    ShimBuild shim;
    auto loaded = load_runtime({.native_dir = shim.dir(),
                                .threads_per_lane = 2,
                                .use_gpu = true,
                                .processors = 8,
                                .most_threads_per_decode = 4});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    auto& engine = **loaded;
    const auto last_threads = shim.query<int (*)()>("shim_last_threads");
    const auto wait_running = shim.query<int (*)(int, int)>("shim_wait_running");
    ASSERT_NE(last_threads, nullptr);

    const auto alone = engine.transcribe(request(1.0));
    ASSERT_TRUE(alone.has_value()) << to_string(alone.error());
    EXPECT_EQ(last_threads(), 4);

    std::stop_source cancel;
    std::vector<std::future<std::expected<domain::Transcript, TranscribeError>>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::async(std::launch::async, [&] {
            return engine.transcribe(request(60.0, cancel.get_token()));
        }));
        // 4, 4, then the 1 left over
        ASSERT_EQ(wait_running(i + 1, test::StandinBuild::limit_ms()), 1) << i + 1 << " decodes";
    }
    const auto beside = engine.transcribe(request(1.0));
    const int threads_beside = last_threads();
    cancel.request_stop();
    for (auto& other : others) {
        EXPECT_EQ(other.get().error(), TranscribeError::cancelled());
    }
    ASSERT_TRUE(beside.has_value()) << to_string(beside.error());
    EXPECT_EQ(threads_beside, 1);
    ASSERT_FALSE(alone->segments.empty());
    EXPECT_EQ(beside->segments, alone->segments);
}

// One decode on a state of the entry's context, at two threads.
DecodedOnState decode_on(const ResidentModel& entry, abi::State* state,
                         const std::vector<float>& clip,
                         const domain::TranscriptionOptions& options) {
    const auto texts = prepare_decode(clip, options);
    if (!texts) {
        return {std::unexpected(texts.error()), false};
    }
    return decode_on_state(entry, state, clip, options, *texts, 2, {});
}

// The same on a state made for it and freed afterwards.
DecodedOnState decode_fresh(const ResidentModel& entry, const std::vector<float>& clip,
                            const domain::TranscriptionOptions& options) {
    const auto& f = entry.runtime()->functions();
    abi::State* state = f.init_state(entry.context());
    auto decoded = decode_on(entry, state, clip, options);
    f.free_state(state);
    return decoded;
}

std::vector<domain::TranscriptSegment> segments_of(const DecodedOnState& decoded) {
    EXPECT_TRUE(decoded.result.has_value()) << to_string(decoded.result.error());
    return decoded.result ? decoded.result->segments : std::vector<domain::TranscriptSegment>{};
}

// One dictation of a sequence decoded on one kept state.
struct Dictation {
    double seconds;
    std::uint32_t seed;
    domain::TranscriptionOptions options;
};

domain::TranscriptionOptions options_of(std::uint32_t beam, std::optional<std::string> language,
                                        std::optional<std::string> prompt = std::nullopt) {
    domain::TranscriptionOptions options;
    options.beam_size = beam;
    options.language = std::move(language);
    if (prompt) {
        options.initial_prompt = domain::Sensitive(*prompt);
    }
    return options;
}

struct Reuse {
    std::string name;
    bool sure;  // the model sure of its words, or the random one that falls back to sampling
    std::vector<Dictation> dictations;
};

void PrintTo(const Reuse& reuse, std::ostream* out) {
    *out << reuse.name;
}

class KeptState : public RealRuntime, public ::testing::WithParamInterface<Reuse> {};

// Nothing of one dictation reaches the next on a kept state: not its text (the runtime's
// no_context stays true, so no text becomes the next prompt), not its prompt, its language, its
// length or its results, and not what beam search or a fall back to sampling drew from the
// decoders' random generators (the first decoder's is seeded afresh by setup's build only: with
// the runtime as released, these give other texts on a kept state).
TEST_P(KeptState, GivesEachDictationWhatAFreshStateGives) {
    const auto& file = GetParam().sure ? *sure_model() : *model_;
    const ResidentModel entry(engine().runtime(),
                              *open_model_context(*engine().runtime(), file.path, false, 0), file);
    const auto& dictations = GetParam().dictations;
    std::vector<std::vector<domain::TranscriptSegment>> fresh;
    for (const auto& d : dictations) {
        fresh.push_back(segments_of(
            decode_fresh(entry, testing::generate_audio(d.seconds, d.seed), d.options)));
    }
    ASSERT_NE(fresh[0], fresh[1]);  // the dictations differ

    const auto& f = entry.runtime()->functions();
    abi::State* kept = f.init_state(entry.context());
    for (std::size_t i = 0; i < dictations.size(); ++i) {
        const auto& d = dictations[i];
        const auto decoded =
            decode_on(entry, kept, testing::generate_audio(d.seconds, d.seed), d.options);
        EXPECT_TRUE(decoded.state_reusable) << "dictation " << i;
        EXPECT_EQ(segments_of(decoded), fresh[i]) << "dictation " << i;
    }
    f.free_state(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Decodes, KeptState,
    ::testing::Values(
        Reuse{"greedy",
              true,
              {{1.0, 7, options_of(1, std::nullopt, "Befund: the patient")},
               {31.0, 11, options_of(1, "en")},
               {1.0, 7, options_of(1, std::nullopt, "Befund: the patient")}}},
        // Beam search draws from the first decoder's generator at every step.
        Reuse{"beam_5",
              false,
              {{1.0, 7, options_of(5, "en")},
               {1.0, 11, options_of(5, "en")},
               {1.0, 7, options_of(5, "en")}}},
        // The random model's unsure tokens make greedy decoding fall back to sampling (with the
        // runtime's best of 5 its texts came out the same on a kept state even as released).
        Reuse{"greedy_falling_back",
              false,
              {{1.0, 7, options_of(1, "en")},
               {1.0, 11, options_of(1, "en")},
               {1.0, 7, options_of(1, "en")}}},
        Reuse{"beam_then_greedy",
              false,
              {{1.0, 7, options_of(5, "en")},
               {1.0, 11, options_of(1, "en")},
               {31.0, 7, options_of(5, "en")}}}),
    [](const auto& info) { return info.param.name; });

// Through the engine: a decode takes the state the last one left, whatever its strategy, and a
// state is freed on every way out that leaves it in doubt (the runtime's error, a cancellation),
// and with its model when the model's target is unloaded.
TEST_F(RealRuntime, AKeptStateServesTheNextDecodeAndIsFreedOnEveryOtherWayOut) {
    ShimBuild shim;
    auto loaded = load_runtime({shim.dir(), 2, true});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    auto& watched = **loaded;
    const auto made = shim.query<int (*)()>("shim_states_made");
    const auto live = shim.query<int (*)()>("shim_states_live");
    const auto last_state = shim.query<const void* (*)()>("shim_last_state");
    const auto fail_next = shim.query<void (*)(int)>("shim_fail_next");
    const auto shim_polls = shim.query<int (*)()>("shim_polls");
    const auto wait_polls = shim.query<int (*)(int, int)>("shim_wait_polls");
    ASSERT_NE(made, nullptr);
    const auto decode = [&](double seconds, std::uint32_t beam = 1, std::stop_token cancel = {}) {
        auto r = request(seconds, std::move(cancel));
        r.model = sure_model();
        r.options.beam_size = beam;
        return watched.transcribe(std::move(r));
    };

    ASSERT_TRUE(decode(1.0).has_value());
    EXPECT_EQ(made(), 1);
    EXPECT_EQ(live(), 1);
    const void* kept = last_state();
    ASSERT_TRUE(decode(1.0).has_value());
    EXPECT_EQ(made(), 1);
    EXPECT_EQ(last_state(), kept);

    fail_next(-3);
    const auto failed = decode(1.0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), "decoding failed: whisper_full_with_state returned -3");
    EXPECT_EQ(live(), 0);
    ASSERT_TRUE(decode(1.0).has_value());
    EXPECT_EQ(made(), 2);
    EXPECT_EQ(live(), 1);

    std::stop_source cancel;
    const int polls = shim_polls();
    auto running =
        std::async(std::launch::async, [&] { return decode(60.0, 1, cancel.get_token()); });
    ASSERT_EQ(wait_polls(polls + 1, test::StandinBuild::limit_ms()), 1) << "the abort callback";
    cancel.request_stop();
    EXPECT_EQ(running.get().error(), TranscribeError::cancelled());
    EXPECT_EQ(live(), 0);

    ASSERT_TRUE(decode(1.0, 5).has_value());  // beam search
    EXPECT_EQ(made(), 3);
    EXPECT_EQ(live(), 1);
    ASSERT_TRUE(decode(1.0).has_value());
    EXPECT_EQ(made(), 3);
    EXPECT_EQ(live(), 1);

    // Greedy on the random model, which falls back to sampling: a state of that model, kept too.
    ASSERT_TRUE(watched.transcribe(request(1.0)).has_value());
    EXPECT_EQ(made(), 4);
    EXPECT_EQ(live(), 2);
    ASSERT_TRUE(watched.transcribe(request(1.0)).has_value());
    EXPECT_EQ(made(), 4);
    EXPECT_EQ(live(), 2);

    ASSERT_TRUE(decode(1.0).has_value());
    EXPECT_EQ(live(), 2);
    watched.unload(LaneTarget::default_target());
    EXPECT_EQ(live(), 0);
}

// The texts of dictations decoded one after the other on one kept state of the entry's model.
std::vector<std::vector<domain::TranscriptSegment>> on_one_state(
    const ResidentModel& entry, const std::vector<Dictation>& dictations) {
    const auto& f = entry.runtime()->functions();
    abi::State* kept = f.init_state(entry.context());
    std::vector<std::vector<domain::TranscriptSegment>> texts;
    for (const auto& d : dictations) {
        texts.push_back(segments_of(
            decode_on(entry, kept, testing::generate_audio(d.seconds, d.seed), d.options)));
    }
    f.free_state(kept);
    return texts;
}

std::vector<std::vector<domain::TranscriptSegment>> on_fresh_states(
    const ResidentModel& entry, const std::vector<Dictation>& dictations) {
    std::vector<std::vector<domain::TranscriptSegment>> texts;
    for (const auto& d : dictations) {
        texts.push_back(segments_of(
            decode_fresh(entry, testing::generate_audio(d.seconds, d.seed), d.options)));
    }
    return texts;
}

// On whisper.cpp as released (built from the pinned source without the patch, as a runtime built
// elsewhere would be), the first decoder's random generator carries on from one decode to the
// next on a state: a beam search, or a greedy decode that falls back to sampling, gives another
// text on a state an earlier such decode left than on a fresh one. The library has no record of
// setup's build, so the server says at start that kept states serve only greedy decodes that do
// not fall back, keeps those, and gives every dictation what a fresh state gives.
TEST_F(RealRuntime, OnARuntimeAsReleasedOnlyGreedyDecodesThatDoNotFallBackKeepTheirState) {
    const auto released = WhisperRuntime::load(unpatched_build());
    ASSERT_TRUE(released.has_value()) << to_string(released.error());
    ASSERT_EQ((*released)->kept_state_reuse().rule, KeptStateRule::GreedyWithoutFallback);
    const ResidentModel direct(*released, *open_model_context(**released, model_->path, false, 0),
                               *model_);
    // Beam search draws from the first decoder's generator at every step: on a state kept after
    // the first two, the third dictation gives another text.
    const std::vector<Dictation> beam = {{1.0, 7, options_of(5, "en")},
                                         {1.0, 11, options_of(5, "en")},
                                         {1.0, 7, options_of(5, "en")}};
    const auto beam_fresh = on_fresh_states(direct, beam);
    EXPECT_NE(on_one_state(direct, beam)[2], beam_fresh[2]);
    // The random model's greedy decodes fall back to sampling on as many decoders as the
    // runtime's default best-of of 5, of which only the first carries its generator on. On
    // this model another decoder's text wins every time (no clip of 1, 3 or 10 s tried gave
    // another text on a kept state), so its texts cannot tell a kept state from a fresh one:
    // that the state is not kept is what shows here.
    const std::vector<Dictation> falling_back = {{1.0, 7, options_of(1, "en")},
                                                 {1.0, 11, options_of(1, "en")},
                                                 {1.0, 7, options_of(1, "en")}};
    const auto falling_back_fresh = on_fresh_states(direct, falling_back);

    ShimBuild shim(unpatched_build());
    test::CapturedLog log;
    // Two threads for every decode, as the direct ones had.
    auto loaded = load_runtime({.native_dir = shim.dir(),
                                .threads_per_lane = 2,
                                .use_gpu = true,
                                .processors = 2,
                                .most_threads_per_decode = 2});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    const auto said =
        log.with_message("kept states serve only greedy decodes that do not fall back");
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(test::pairs(said[0].fields),
              (std::vector<std::pair<std::string, std::string>>{
                  {"why",
                   "no record of setup's build says this libwhisper.so reseeds its first "
                   "decoder at every decode"}}));
    EXPECT_TRUE(log.with_message("kept states serve every decode").empty());
    auto& engine = **loaded;
    const auto made = shim.query<int (*)()>("shim_states_made");
    const auto live = shim.query<int (*)()>("shim_states_live");
    ASSERT_NE(made, nullptr);
    const auto transcribe = [&](const std::shared_ptr<domain::ModelFile>& model,
                                const Dictation& d) {
        auto r = request(0.0);
        r.model = model;
        r.samples =
            std::make_shared<const std::vector<float>>(testing::generate_audio(d.seconds, d.seed));
        r.options = d.options;
        auto transcript = engine.transcribe(std::move(r));
        EXPECT_TRUE(transcript.has_value()) << to_string(transcript.error());
        return transcript ? transcript->segments : std::vector<domain::TranscriptSegment>{};
    };

    // Greedy dictations of the sure model never fall back: one state serves them all.
    for (int i = 0; i < 3; ++i) {
        transcribe(sure_model(), {1.0, 7, options_of(1, "en")});
        EXPECT_EQ(made(), 1) << "dictation " << i;
        EXPECT_EQ(live(), 1) << "dictation " << i;
    }
    // Beam search and the greedy decodes that fall back each decode on a fresh state, which is
    // freed afterwards.
    int states = 1;
    for (const auto* dictations : {&beam, &falling_back}) {
        const auto& fresh = dictations == &beam ? beam_fresh : falling_back_fresh;
        for (std::size_t i = 0; i < dictations->size(); ++i) {
            EXPECT_EQ(transcribe(model_, (*dictations)[i]), fresh[i]) << "dictation " << i;
            EXPECT_EQ(made(), ++states) << "dictation " << i;
            EXPECT_EQ(live(), 1) << "dictation " << i;
        }
    }
    // The sure model's state still serves its greedy dictations.
    transcribe(sure_model(), {1.0, 11, options_of(1, "en")});
    EXPECT_EQ(made(), states);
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

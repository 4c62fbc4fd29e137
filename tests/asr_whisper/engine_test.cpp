// The engine's choices, shown on the stand-in runtime: where models open, what a decode hands the
// runtime, how segments and tokens come back, and every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "asr_whisper/engine.hpp"
#include "support.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;
using domain::TranscribeError;
using ::testing::HasSubstr;

const std::string kTwoCards =
    "device 0 68719476736 34359738368 68719476736 CPU|Processor|\n"
    "device 1 25769803776 20000000000 25769803776 CUDA0|Card|0000:01:00.0\n"
    "device 1 25769803776 21000000000 25769803776 CUDA1|Card|0000:02:00.0\n";

// The parse result is dereferenced without a check, so the id passed in has to be well formed.
LaneTarget card(const char* id) {
    return LaneTarget::card(*domain::CardId::parse(id));
}
// The ids match the bus addresses in kTwoCards: pci-0000-01-00-0 is the card at 0000:01:00.0. The
// runtime's gpu_device counts graphics cards alone, so card a is 0 and card b is 1, although they
// stand second and third in the device list.
const LaneTarget kCardA = card("pci-0000-01-00-0");
const LaneTarget kCardB = card("pci-0000-02-00-0");

class Engine : public ::testing::Test {
  protected:
    // `recorded`: the build carries setup's record that its library reseeds every decoder.
    void start(const std::string& script, bool use_gpu = true, bool recorded = false) {
        // The build comes first because its directory is what the settings point at.
        build_ = std::make_unique<test::StandinBuild>(script);
        if (recorded) {
            // The record has to be in place before load_runtime, as the rule for keeping states is
            // settled and logged while the runtime loads.
            test::record_reseeding(build_->dir());
        }
        // The 3 is the thread count that the decode tests find again as n_threads=3.
        EngineSettings settings{build_->dir(), 3, use_gpu};
        auto loaded = load_runtime(settings);
        ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
        engine_ = std::move(*loaded);
    }

    // The path follows from the id, so model "m" shows up in the opening lines as
    // /models/ggml-m.bin.
    static domain::ModelFile model(const char* id) {
        return {domain::ModelId(id), domain::EngineId(std::string(domain::kWhisperEngine)),
                std::string("/models/ggml-") + id + ".bin", domain::ModelKind::Transcription};
    }

    app::DecodeRequest request(domain::TranscriptionOptions options = {},
                               LaneTarget target = LaneTarget::default_target(),
                               std::stop_token cancel = {}) {
        return {std::make_shared<const domain::ModelFile>(model("m")), std::move(target),
                std::make_shared<const std::vector<float>>(16000, 0.5F), std::move(options),
                std::move(cancel)};
    }

    // One line per attempt to open a model, failed attempts included, so this count can exceed the
    // number of live contexts.
    std::vector<std::string> openings() const {
        std::vector<std::string> lines;
        std::istringstream in(build_->openings());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::unique_ptr<test::StandinBuild> build_;
    std::shared_ptr<WhisperEngine> engine_;
};

TEST_F(Engine, AnswersItsNameCapabilitiesAndModels) {
    start(kTwoCards);
    EXPECT_EQ(engine_->name(), "whisper.cpp");
    EXPECT_EQ(engine_->capabilities(),
              (app::EngineCapabilities{std::nullopt, true, true, true, true, true}));
    EXPECT_TRUE(engine_->can_run(model("m")));
    auto instruct = model("m");
    // Only the engine id changes, which shows that the refusal comes from that field and not from
    // the path or the kind.
    instruct.engine = domain::EngineId(std::string(domain::kLlamaEngine));
    EXPECT_FALSE(engine_->can_run(instruct));
}

struct Placement {
    std::string name;
    bool use_gpu_setting;
    LaneTarget target;
    // Just the middle of the opening line; the test adds the path before it and the untouched
    // default after it.
    std::string opened;  // what the runtime was asked
};

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.name;
}

class Placements : public Engine, public ::testing::WithParamInterface<Placement> {};

TEST_P(Placements, OpenOnTheTargetsDevice) {
    const Placement& p = GetParam();
    start(kTwoCards, p.use_gpu_setting);
    // Nothing is resident yet, so load only records the target and opens nothing. The single
    // opening counted below therefore comes from make_resident.
    ASSERT_TRUE(engine_->load({p.target}).empty());
    ASSERT_TRUE(engine_->make_resident(model("m")).has_value());
    ASSERT_EQ(openings().size(), 1U);
    // Every other field keeps the runtime's default (the stand-in's is 1234).
    EXPECT_EQ(openings()[0], "/models/ggml-m.bin " + p.opened + " dtw_mem_size=1234");
    EXPECT_EQ(build_->live_records(), 0);
}

// An unknown card falls back to device 0 with graphics still on. With graphics switched off in the
// settings, use_gpu is 0 even for a card target, while the card's index is still passed along.
INSTANTIATE_TEST_SUITE_P(Targets, Placements,
                         ::testing::Values(Placement{"default", true, LaneTarget::default_target(),
                                                     "use_gpu=1 flash_attn=1 gpu_device=0"},
                                           Placement{"processor", true, LaneTarget::processor(),
                                                     "use_gpu=0 flash_attn=1 gpu_device=0"},
                                           Placement{"second_card", true, kCardB,
                                                     "use_gpu=1 flash_attn=1 gpu_device=1"},
                                           Placement{"unknown_card", true, card("pci-0000-77-00-0"),
                                                     "use_gpu=1 flash_attn=1 gpu_device=0"},
                                           Placement{"card_without_graphics", false, kCardB,
                                                     "use_gpu=0 flash_attn=1 gpu_device=1"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Engine, ALoadThatFailsOnOneCardKeepsTheOthers) {
    // The script makes openings on gpu_device 1 fail, which is card b. The default target and card
    // a both open on device 0, yet count as separate targets with contexts of their own.
    start(kTwoCards + "fail_open_gpu 1\n");
    // Capturing starts before the first make_resident, so the events for the default target are
    // part of the expected list.
    test::CapturedLog log;
    ASSERT_TRUE(engine_->make_resident(model("m")).has_value());
    ASSERT_TRUE(engine_->make_resident(model("n")).has_value());

    // The default target already holds both models, so this call has work only on the two cards.
    const auto failures = engine_->load({LaneTarget::default_target(), kCardA, kCardB});
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].target, kCardB);
    EXPECT_EQ(to_string(failures[0].error),
              "loading model m failed: whisper_init_from_file_with_params returned null");

    // Card a got both models; card b stopped at its first failure and did not try the second.
    const auto resident = log.with_message("model resident");
    std::vector<std::vector<std::pair<std::string, std::string>>> fields;
    for (const auto& e : resident) {
        EXPECT_EQ(e.target, "velmarin_asr_whisper::engine");
        fields.push_back(test::pairs(e.fields));
    }
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(fields, (std::vector<F>{{{"model", "m"}, {"on", "default"}},
                                      {{"model", "n"}, {"on", "default"}},
                                      {{"model", "m"}, {"on", "pci-0000-01-00-0"}},
                                      {{"model", "n"}, {"on", "pci-0000-01-00-0"}}}));
    // Two openings on the default target, two on card a and one failed attempt on card b make
    // five; the four that succeeded are the live contexts.
    EXPECT_EQ(openings().size(), 5U);
    EXPECT_EQ(build_->live_contexts(), 4);

    // Card b is no longer served: a new model opens only where the others are, so decodes on
    // the working cards go on.
    ASSERT_TRUE(engine_->make_resident(model("o")).has_value());
    // Model "o" opens on the default target and on card a: 5 + 2 = 7 openings and 4 + 2 = 6
    // contexts. An attempt on card b would have made it 8 and turned the result into an error.
    EXPECT_EQ(openings().size(), 7U);
    EXPECT_EQ(build_->live_contexts(), 6);

    // The same targets again open nothing on the working ones and try card b afresh.
    const auto again = engine_->load({LaneTarget::default_target(), kCardA, kCardB});
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].target, kCardB);
    // One more than before: card b's attempt at its first model, which fails and ends the work
    // there.
    EXPECT_EQ(openings().size(), 8U);
}

TEST_F(Engine, AModelThatFailsOnTheSecondTargetStaysOnTheFirst) {
    start(kTwoCards + "fail_open_gpu 1\n");
    ASSERT_TRUE(engine_->load({kCardA, kCardB}).empty());  // nothing resident yet
    // Card a opens and card b fails, so the call as a whole reports an error although one target
    // now holds the model.
    const auto result = engine_->make_resident(model("m"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              TranscribeError::load_failed(domain::ModelId("m"),
                                           "whisper_init_from_file_with_params returned null"));
    EXPECT_EQ(build_->live_contexts(), 1);
    // A later call tries only the target still missing.
    EXPECT_FALSE(engine_->make_resident(model("m")).has_value());
    // Two attempts in the first call and one in the second. Unlike a failed load, a failed
    // make_resident leaves the target served, which is why card b is tried again.
    EXPECT_EQ(openings().size(), 3U);
    EXPECT_THAT(openings()[2], HasSubstr("gpu_device=1"));
    EXPECT_EQ(build_->live_contexts(), 1);
}

// Four callers race for the same model on two targets. Two openings instead of eight show that the
// callers share the work, and those that open nothing themselves still get a success.
TEST_F(Engine, ConcurrentCallsOpenAModelOncePerTarget) {
    start(kTwoCards);
    ASSERT_TRUE(engine_->load({kCardA, kCardB}).empty());
    std::vector<std::future<std::expected<void, TranscribeError>>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(
            std::async(std::launch::async, [&] { return engine_->make_resident(model("m")); }));
    }
    // Collecting each result also waits for its thread, so the count below is read when no opening
    // can still be running.
    for (auto& c : calls) {
        EXPECT_TRUE(c.get().has_value());
    }
    EXPECT_EQ(openings().size(), 2U);
}

TEST_F(Engine, UnloadReleasesTheTargetsModelsAndSaysSo) {
    start(kTwoCards);
    ASSERT_TRUE(engine_->load({kCardA, kCardB}).empty());
    ASSERT_TRUE(engine_->make_resident(model("m")).has_value());
    ASSERT_TRUE(engine_->make_resident(model("n")).has_value());
    // A decode on card a before it is unloaded makes sure that a context which has been used is
    // released as well.
    ASSERT_TRUE(engine_->transcribe(request({}, kCardA)).has_value());
    test::CapturedLog log;

    // Card a is taken out of the served targets first and unloaded second. Dropping it from the
    // list does not free its models by itself: the event from unload still counts two.
    ASSERT_TRUE(engine_->load({kCardB}).empty());
    engine_->unload(kCardA);
    // Models "m" and "n" on card b are what remains of four contexts.
    EXPECT_EQ(build_->live_contexts(), 2);
    const auto unloaded = log.with_message("card unloaded");
    ASSERT_EQ(unloaded.size(), 1U);
    EXPECT_EQ(test::pairs(unloaded[0].fields), (std::vector<std::pair<std::string, std::string>>{
                                                   {"on", "pci-0000-01-00-0"}, {"models", "2"}}));
    engine_->unload(kCardA);  // nothing left there: no event
    EXPECT_EQ(log.with_message("card unloaded").size(), 1U);

    // A card no longer served holds no model for a decode.
    const auto result = engine_->transcribe(request({}, kCardA));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "model m is not installed");
}

// Covers the gap between starting an opening and storing its result. The target list can change in
// that gap, so the finished context must be dropped if its card has left.
TEST_F(Engine, AModelOpenedForACardUnloadedMeanwhileIsNotKept) {
    start(kTwoCards + "hold_open\n");
    ASSERT_TRUE(engine_->load({kCardA, kCardB}).empty());
    auto opening =
        std::async(std::launch::async, [&] { return engine_->make_resident(model("m")); });
    // Without this wait the card could leave before its opening begins, and the test would no
    // longer reach the race.
    build_->wait_opening(1);  // on card a

    // Card a leaves and is unloaded while its opening runs.
    ASSERT_TRUE(engine_->load({kCardB}).empty());
    engine_->unload(kCardA);
    // Let go only after the unload, so card a's context arrives when its card is already gone. The
    // count of two covers that opening and the one on card b.
    build_->let_open(2);
    // Losing a target midway is no error for the caller, because the model is resident on the
    // target that is still served.
    ASSERT_TRUE(opening.get().has_value());

    // Only card b holds the model; nothing stays on card a's memory.
    EXPECT_EQ(build_->live_contexts(), 1);
    const auto on_a = engine_->transcribe(request({}, kCardA));
    ASSERT_FALSE(on_a.has_value());
    EXPECT_EQ(to_string(on_a.error()), "model m is not installed");
    EXPECT_TRUE(engine_->transcribe(request({}, kCardB)).has_value());
}

TEST_F(Engine, DecodesWithTheRequestsOptions) {
    start(kTwoCards);
    domain::TranscriptionOptions options;
    options.language = "de";
    options.initial_prompt = domain::Sensitive("Befund:");
    // A beam of 1 selects greedy decoding, seen below as strategy=0.
    options.beam_size = 1;
    options.max_context = 32;
    options.entropy_threshold = 2.5F;
    options.no_timestamps = true;
    ASSERT_TRUE(engine_->transcribe(request(options)).has_value());
    // Greedy with every print off; the runtime's own temperature and blank suppression stay.
    EXPECT_EQ(build_->last_decode(),
              "strategy=0 n_threads=3 n_max_text_ctx=32 translate=0 no_timestamps=1 print=0000 "
              "prompt=Befund: language=de detect_language=0 entropy=2.5 beam_size=1 "
              "temperature=0.25 suppress_blank=1 samples=16000 first=0.5");
    EXPECT_EQ(build_->live_records(), 0);
    // A greedy decode's state is kept for the next one, and freed with the model.
    EXPECT_EQ(build_->live_states(), 1);
    // Unloading frees the kept state together with its context, so the count goes from one to
    // zero.
    engine_->unload(LaneTarget::default_target());
    EXPECT_EQ(build_->live_states(), 0);
}

// In whisper.cpp the detect_language flag ends a decode once the language is known. Passing "auto"
// with the flag off gets both the detection and the text.
TEST_F(Engine, WithoutALanguageTheRuntimeDetectsItAndTranscribes) {
    start(kTwoCards);
    domain::TranscriptionOptions options;
    options.beam_size = 4;
    ASSERT_TRUE(engine_->transcribe(request(options)).has_value());
    // Beam search for a beam above 1; no prompt leaves the runtime's default in place.
    EXPECT_THAT(build_->last_decode(), HasSubstr("strategy=1 "));
    EXPECT_THAT(build_->last_decode(), HasSubstr(" prompt=default prompt "));
    EXPECT_THAT(build_->last_decode(), HasSubstr(" language=auto detect_language=0 "));
    EXPECT_THAT(build_->last_decode(), HasSubstr(" beam_size=4 "));
}

TEST_F(Engine, ReadsSegmentsAndTokens) {
    // Token ids from the eot value upwards are special: 100 and 150 are dropped while 99 is kept.
    // Token 8 is dropped too, as it has no text.
    start(kTwoCards +
              "eot 100\n"
              "segment -3 150 Hallo \\xC3 Welt\n"
              "token 5 0.5 Hal\n"
              "token 100 0.9 [EOT]\n"
              "token 7 0.25 \\xC3\n"
              "token 150 0.9 [TT]\n"
              "token 8 0.75 NULL\n"
              "token 99 1 lo\n"
              "segment 150 300 NULL\n",
          true, true);
    // The segment times count in hundredths of a second, so 150 becomes 1500 ms, and the negative
    // start of -3 is raised to 0.
    const auto transcript = engine_->transcribe(request());
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->engine, "whisper.cpp");
    EXPECT_EQ(transcript->backend, engine_->runtime()->backend());
    ASSERT_EQ(transcript->segments.size(), 2U);
    const auto& first = transcript->segments[0];
    // A lone C3 byte is not valid UTF-8 and is replaced by U+FFFD in the segment's text.
    EXPECT_EQ(first.text, "Hallo \xEF\xBF\xBD Welt");
    EXPECT_EQ(first.start, std::chrono::milliseconds(0));
    EXPECT_EQ(first.end, std::chrono::milliseconds(1500));
    // Tokens keep their raw bytes, unlike the segment text: a token can hold just part of a
    // character, and replacing the byte would lose that part.
    EXPECT_EQ(first.tokens,
              (std::vector<domain::TranscriptToken>{{"Hal", 0.5F}, {"\xC3", 0.25F}, {"lo", 1.0F}}));
    // A null text gives an empty segment that keeps its times; the segment is not left out.
    EXPECT_EQ(transcript->segments[1].text, "");
    EXPECT_EQ(transcript->segments[1].start, std::chrono::milliseconds(1500));
    // On a library recorded as reseeding every decoder, the default beam search's state is kept
    // for the next decode, as a greedy one's is.
    EXPECT_EQ(build_->live_states(), 1);
}

struct Reuse {
    std::string name;
    bool recorded;
    std::uint32_t beam;
    // Two decodes in turn leave 1 when the second reuses the first one's state. A result of 2
    // would mean that states are kept but not reused.
    int kept;  // states kept after two decodes
};

void PrintTo(const Reuse& reuse, std::ostream* out) {
    *out << reuse.name;
}

class KeptStateRules : public Engine, public ::testing::WithParamInterface<Reuse> {};

// A library with setup's record keeps the state of any decode; one without it (a runtime built
// elsewhere, or copied without its record) keeps a greedy decode's only, and frees a beam
// search's, which would draw on from where it left the first decoder's random generator. The
// start-up log says which rule holds and why, once.
TEST_P(KeptStateRules, FollowTheLibrarysRecord) {
    // Has to exist before start, because the event is written while the runtime loads.
    test::CapturedLog log;
    start(kTwoCards, true, GetParam().recorded);
    const auto any = log.with_message("kept states serve every decode");
    const auto greedy_only =
        log.with_message("kept states serve only greedy decodes that do not fall back");
    // The sum being 1 means that exactly one of the two rules was announced, and only once.
    ASSERT_EQ(any.size() + greedy_only.size(), 1U);
    // Picks the message this case must have produced; if the other one was logged, this list is
    // empty and the next check fails.
    const auto& event = GetParam().recorded ? any : greedy_only;
    ASSERT_EQ(event.size(), 1U);
    EXPECT_EQ(event[0].level, domain::log::Level::Info);
    ASSERT_EQ(event[0].fields.size(), 1U);
    EXPECT_EQ(event[0].fields[0].name, "why");
    EXPECT_EQ(event[0].fields[0].value,
              GetParam().recorded ? "setup's build records that this libwhisper.so reseeds every "
                                    "decoder at every decode"
                                  : "no record of setup's build says this libwhisper.so reseeds "
                                    "its first decoder at every decode");

    domain::TranscriptionOptions options;
    options.beam_size = GetParam().beam;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(engine_->transcribe(request(options)).has_value());
    }
    EXPECT_EQ(build_->live_states(), GetParam().kept);
}

// Beam 1 stands for greedy and 5 for beam search. Only the unrecorded beam search ends with no
// state kept.
INSTANTIATE_TEST_SUITE_P(Cases, KeptStateRules,
                         ::testing::Values(Reuse{"recorded_greedy", true, 1, 1},
                                           Reuse{"recorded_beam", true, 5, 1},
                                           Reuse{"unrecorded_greedy", false, 1, 1},
                                           Reuse{"unrecorded_beam", false, 5, 0}),
                         [](const auto& info) { return info.param.name; });

struct Failure {
    std::string name;
    // Added after the two cards' lines; an empty script means that the runtime itself would not
    // fail and the engine must reject the input.
    std::string script;
    std::string language;
    // Empty means that no prompt is set at all, so the option keeps its default.
    std::string prompt;
    std::string text;
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.name;
}

class Failures : public Engine, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, AreAnsweredAsDecodeFailures) {
    using namespace std::string_literals;
    start(kTwoCards + GetParam().script);
    domain::TranscriptionOptions options;
    options.language = GetParam().language;
    if (!GetParam().prompt.empty()) {
        options.initial_prompt = domain::Sensitive(GetParam().prompt);
    }
    const auto result = engine_->transcribe(request(options));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TranscribeError::Kind::DecodeFailed);
    EXPECT_EQ(to_string(result.error()), GetParam().text);
    // Neither a failed decode nor one refused before it starts may leave a state behind.
    EXPECT_EQ(build_->live_states(), 0);
    EXPECT_EQ(build_->live_records(), 0);
}

// The strings with a nul byte need their explicit length, as building them from a plain literal
// would stop at that byte. Positions count from zero: "e\0n" reports 1 and "ab\0" reports 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        Failure{"runtime_answer", "decode_result -3\n", "en", "",
                "decoding failed: whisper_full_with_state returned -3"},
        Failure{"no_state", "fail_state\n", "en", "",
                "decoding failed: whisper_init_state returned null"},
        Failure{"nul_in_language", "", std::string("e\0n", 3), "",
                "decoding failed: language is not a C string: nul byte found in provided data "
                "at position: 1"},
        Failure{"nul_in_prompt", "", "en", std::string("ab\0", 3),
                "decoding failed: prompt is not a C string: nul byte found in provided data at "
                "position: 2"}),
    [](const auto& info) { return info.param.name; });

// The stop is requested before transcribe is called, so the empty last decode proves that the
// check comes ahead of the runtime call.
TEST_F(Engine, ARequestCancelledBeforeItsDecodeNeverReachesTheRuntime) {
    start(kTwoCards);
    std::stop_source cancel;
    cancel.request_stop();
    const auto result =
        engine_->transcribe(request({}, LaneTarget::default_target(), cancel.get_token()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TranscribeError::cancelled());
    EXPECT_EQ(build_->last_decode(), "");
    EXPECT_EQ(build_->live_contexts(), 1);  // made resident all the same
}

TEST_F(Engine, ACancelDuringTheDecodeStopsItThroughTheAbortCallback) {
    start(kTwoCards + "wait_for_abort\n");
    std::stop_source cancel;
    auto running = std::async(std::launch::async, [&] {
        return engine_->transcribe(request({}, LaneTarget::default_target(), cancel.get_token()));
    });
    // Waits until the decode is inside the runtime. A cancel sent earlier could be caught before
    // the decode starts, and the abort callback would go untested.
    build_->wait_decoding(1);
    cancel.request_stop();
    const auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TranscribeError::cancelled());
    // An aborted decode's state is freed and not kept for the next one.
    EXPECT_EQ(build_->live_states(), 0);
}

// Decodes running at the same time each need a state of their own, while the model's context is
// opened once and shared.
TEST_F(Engine, DecodesOnTheSameTargetShareOneContext) {
    start(kTwoCards + "wait_for_abort\n");
    std::stop_source cancel;
    std::vector<std::future<std::expected<domain::Transcript, TranscribeError>>> running;
    for (int i = 0; i < 3; ++i) {
        running.push_back(std::async(std::launch::async, [&] {
            return engine_->transcribe(
                request({}, LaneTarget::default_target(), cancel.get_token()));
        }));
    }
    // All three must be in the runtime together, or the count of live states could be read too
    // early.
    build_->wait_decoding(3);
    EXPECT_EQ(build_->live_states(), 3);
    EXPECT_EQ(build_->live_contexts(), 1);
    // One stop source serves the three requests, so this single call ends them all.
    cancel.request_stop();
    for (auto& r : running) {
        EXPECT_EQ(r.get().error(), TranscribeError::cancelled());
    }
}

// The thread count the runtime was handed by the last decode.
int threads_of(const std::string& decode) {
    // The leading space keeps the search from matching the end of a longer name. The text searched
    // for is 11 characters long, so at + 11 is the first digit, and stoi stops at the space after
    // the number.
    const auto at = decode.find(" n_threads=");
    return at == std::string::npos ? -1 : std::stoi(decode.substr(at + 11));
}

struct Budget {
    std::string name;
    std::string devices;
    bool use_gpu;
    LaneTarget target;
    // The pool of threads that decodes on the processor draw from together; the field below caps
    // what a single decode takes from it.
    std::uint32_t processors;
    std::uint32_t most;
    std::vector<int> threads;   // of four decodes, each started while the ones before still run
    std::uint32_t sharing = 1;  // the dictations each decode request says share its lanes
};

void PrintTo(const Budget& budget, std::ostream* out) {
    *out << budget.name;
}

class Budgets : public Engine, public ::testing::WithParamInterface<Budget> {};

// The first decode starts alone; the fourth beside three others. The counts are what the runtime
// is handed, whatever the timing.
TEST_P(Budgets, ADecodeGetsWhatTheRunningDecodesLeave) {
    const Budget& b = GetParam();
    // Does by hand what start does, since these cases also need the processor count and the cap
    // per decode.
    build_ = std::make_unique<test::StandinBuild>(b.devices + "wait_for_abort\n");
    // The threads_per_lane of 3 is what card decodes receive, whatever the processor count and the
    // cap say.
    auto loaded = load_runtime({.native_dir = build_->dir(),
                                .threads_per_lane = 3,
                                .use_gpu = b.use_gpu,
                                .processors = b.processors,
                                .most_threads_per_decode = b.most});
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
    engine_ = std::move(*loaded);
    ASSERT_TRUE(engine_->load({b.target}).empty());

    // The stand-in counts every decode that has started waiting, over the whole run.
    const auto run_four = [&](int before) {
        std::stop_source cancel;
        std::vector<std::future<std::expected<domain::Transcript, TranscribeError>>> running;
        std::vector<int> threads;
        for (int i = 0; i < 4; ++i) {
            running.push_back(std::async(std::launch::async, [&] {
                auto decode = request({}, b.target, cancel.get_token());
                decode.sharing = b.sharing;
                return engine_->transcribe(std::move(decode));
            }));
            // Each decode must have reached the runtime before the next one starts. That fixes the
            // order in which threads are handed out and makes the last decode read below the one
            // just started.
            build_->wait_decoding(before + static_cast<int>(running.size()));
            threads.push_back(threads_of(build_->last_decode()));
        }
        // Stopped only after the four counts are taken, because a decode that ended sooner would
        // give its threads back and change what the next one gets.
        cancel.request_stop();
        // Waiting for every result means the decodes are over before another round begins, so that
        // round starts from a full pool.
        for (auto& r : running) {
            EXPECT_EQ(r.get().error(), TranscribeError::cancelled());
        }
        return threads;
    };
    EXPECT_EQ(run_four(0), b.threads);
    // Every share came back when its decode ended.
    EXPECT_EQ(run_four(4), b.threads);
}

// With no card in the list, decodes on the default target run on the processor and draw on its
// pool.
const std::string kProcessorOnly = "device 0 68719476736 34359738368 68719476736 CPU|Processor|\n";

// With 8 processors and a cap of 3, the decodes take 3 and 3, then the 2 left over, and the fourth
// still gets 1 because no decode goes below one thread. When four dictations are sent together,
// each is held to 8 / 4 = 2, so the first does not take the whole machine. A lone one takes all 8
// and leaves 1 each for later arrivals.
INSTANTIATE_TEST_SUITE_P(
    Targets, Budgets,
    ::testing::Values(
        Budget{"processor_only_machine",
               kProcessorOnly,
               true,
               LaneTarget::default_target(),
               8,
               3,
               {3, 3, 2, 1}},
        Budget{"at_least_one_thread",
               kProcessorOnly,
               true,
               LaneTarget::default_target(),
               2,
               4,
               {2, 1, 1, 1}},
        Budget{.name = "four_dictations_sent_together",
               .devices = kProcessorOnly,
               .use_gpu = true,
               .target = LaneTarget::default_target(),
               .processors = 8,
               .most = 8,
               .threads = {2, 2, 2, 2},
               .sharing = 4},
        Budget{.name = "a_lone_dictation_has_the_machine",
               .devices = kProcessorOnly,
               .use_gpu = true,
               .target = LaneTarget::default_target(),
               .processors = 8,
               .most = 8,
               .threads = {8, 1, 1, 1},
               .sharing = 1},
        Budget{"the_most_a_decode_gets",
               kProcessorOnly,
               true,
               LaneTarget::processor(),
               16,
               4,
               {4, 4, 4, 4}},
        Budget{
            "processor_beside_cards", kTwoCards, true, LaneTarget::processor(), 8, 3, {3, 3, 2, 1}},
        Budget{"cards_not_used", kTwoCards, false, LaneTarget::processor(), 8, 3, {3, 3, 2, 1}},
        // A card decode keeps its host-side threads and leaves the processor's budget alone.
        Budget{"on_a_card", kTwoCards, true, kCardA, 8, 8, {3, 3, 3, 3}},
        Budget{"default_card", kTwoCards, true, LaneTarget::default_target(), 4, 4, {3, 3, 3, 3}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Engine, ReportsItsDevicesAndBackend) {
    start(kTwoCards);
    const auto info = engine_->devices();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->backend, engine_->runtime()->backend());
    EXPECT_EQ(engine_->backend(), info->backend);
    // The processor is listed as a device beside the two cards, so the index of CUDA0 is 1 here,
    // while decodes address the same card as gpu_device 0.
    ASSERT_EQ(info->devices.size(), 3U);
    EXPECT_EQ(info->devices[1], (domain::DeviceInfo{
                                    .name = "CUDA0",
                                    .description = "Card",
                                    .bus_id = "0000:01:00.0",
                                    .kind = domain::CardKind::graphics(),
                                    .index = 1,
                                    .total_bytes = 25769803776,
                                    .free_bytes = 20000000000,
                                }));
    EXPECT_EQ(info->devices[0].kind, domain::CardKind::processor());
}

}  // namespace
}  // namespace velmarin::asr

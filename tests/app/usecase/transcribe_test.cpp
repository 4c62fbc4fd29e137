/*
 * Drives TranscribeUseCase through one call after another and checks what it asks of the model
 * list, the engine, the admission of jobs and the metrics, and in which order. A call passes the
 * length check, finds its model, makes it resident, waits for a lane, decodes, counts the finished
 * job and gives the lane back. The tests break this path at its stages and check that nothing
 * later was touched and that a granted lane was returned. Others cover the options of previews,
 * the sharing of lanes between dictations and decoding in windows. The fixture's fakes record
 * their calls and offer hooks that run in the middle of one.
 */
#include "app/usecase/transcribe.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/asr_fake.hpp"
#include "fakes/job_admission_fake.hpp"
#include "fakes/offered_models_fake.hpp"
#include "fakes/scheduler_metrics_fake.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::CardLoad;
using velmarin::app::DecodeRequest;
using velmarin::app::DictationsUnderWay;
using velmarin::app::EngineRegistry;
using velmarin::app::JobPriority;
using velmarin::app::TranscribeCommand;
using velmarin::app::TranscribeUseCase;
using velmarin::app::UnsupportedOption;
using velmarin::app::testing::FakeAsrEngine;
using velmarin::app::testing::FakeJobAdmission;
using velmarin::app::testing::FakeOfferedModels;
using velmarin::app::testing::FakeSchedulerMetrics;
using velmarin::domain::AdmissionError;
using velmarin::domain::CardId;
using velmarin::domain::EngineId;
using velmarin::domain::LaneTarget;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::PaceHint;
using velmarin::domain::TranscribeError;
using velmarin::domain::Transcript;
using velmarin::domain::TranscriptSegment;

// Builds equal files for equal ids, so a test can compare the model that reached the engine with a
// fresh speech_model("base"), whose path is /models/ggml-base.bin.
ModelFile speech_model(const char* id) {
    return ModelFile{ModelId(id), EngineId("whisper.cpp"),
                     std::string("/models/ggml-") + id + ".bin", ModelKind::Transcription};
}

// Not zero, so that the total over several windows shows whether the times were added: three
// windows must give 21 ms.
constexpr std::chrono::nanoseconds decode_time = 7ms;

// What the engine answers unless a test queued something else: one segment over the whole buffer.
Transcript answer_for(std::size_t samples) {
    // The text names the sample count, so answers for windows of different length can be told
    // apart: 8,000 samples give " 8000 samples".
    const std::string text = " " + std::to_string(samples) + " samples";
    return Transcript{
        .segments = {TranscriptSegment{.text = text,
                                       .tokens = {{text, 0.5F}},
                                       .start = 0ns,
                                       .end = velmarin::domain::audio_length(samples)}},
        .engine = "whisper.cpp",
        .backend = "cuda",
        .decode_time = decode_time};
}

// Each sample holds its own index, so a window's first sample tells where it was cut.
std::vector<float> numbered_samples(std::size_t count) {
    // A float holds whole numbers exactly up to 16,777,216, far above the 48,000 samples used at
    // most, so comparing these values for equality is sound.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i);
    }
    return samples;
}

// Holds one set of fakes for a whole test. By default a call asks for an installed model, gets a
// lane after a reported wait of 250 ms and receives a transcript, so a test states just what
// departs from that.
class Transcribe : public ::testing::Test {
  protected:
    Transcribe() {
        offered->installed.push_back(speech_model("base"));
        admission->grant_target = LaneTarget::card(*CardId::parse("pci-0000-01-00-0"));
        admission->grant_waited = 250ms;
        // Records the request before anything else, so a decode that then fails or throws is still
        // counted in requests. The hook runs before an answer is taken, which lets a test cancel
        // or throw in the middle of a decode.
        engine->on_transcribe = [this](const DecodeRequest& request) {
            requests.push_back(request);
            if (during_decode) {
                during_decode();
            }
            if (!answers.empty()) {
                auto answer = std::move(answers.front());
                answers.pop_front();
                return answer;
            }
            // The type is spelled out because a lambda with a deduced return type needs the same
            // type in each return, and the queued answers are already of this one.
            return std::expected<Transcript, TranscribeError>(answer_for(request.samples->size()));
        };
    }

    // Filters the engine's call log down to the loading of models, so a test can ask whether, and
    // how often, that step was reached.
    std::vector<std::string> made_resident() const {
        return engine->log()->calls_starting("whisper.cpp.make_resident");
    }

    // Every call returns a new use case over the same fakes. Tests that count dictations keep one
    // instance and both register and transcribe through it.
    std::shared_ptr<TranscribeUseCase> use_case(std::chrono::seconds max_audio = 3600s) {
        auto registry = std::make_shared<EngineRegistry>();
        registry->register_engine(engine);
        return std::make_shared<TranscribeUseCase>(offered, admission, metrics, registry,
                                                   max_audio);
    }

    // Asks for German so that the engine gets an option it may be unable to honour, and takes its
    // token from the fixture's stop source, so cancel.request_stop() reaches each command made
    // here.
    TranscribeCommand command(std::vector<float> samples, const char* model = "base") {
        TranscribeCommand made;
        made.model = ModelId(model);
        made.samples = std::move(samples);
        made.options.language = "de";
        made.cancel = cancel.get_token();
        made.priority = JobPriority::Commit;
        made.party = "device:ws-7";
        return made;
    }

    // Nothing past the length check may have been asked.
    void expect_no_port_called() const {
        EXPECT_TRUE(offered->finds.empty());
        EXPECT_TRUE(engine->log()->calls().empty());
        EXPECT_TRUE(admission->requests.empty());
        EXPECT_TRUE(metrics->finishes.empty());
    }

    // Every lane granted was given back exactly once.
    void expect_lanes_returned() const { EXPECT_EQ(admission->released(), admission->granted()); }

    // A stop source cannot be reset: once stopped, each later command of the same test starts out
    // cancelled.
    std::stop_source cancel;
    std::shared_ptr<FakeOfferedModels> offered = std::make_shared<FakeOfferedModels>();
    std::shared_ptr<FakeAsrEngine> engine = std::make_shared<FakeAsrEngine>("whisper.cpp");
    // Every decode request, in order; queued answers go first, then answer_for.
    std::vector<DecodeRequest> requests;
    std::deque<std::expected<Transcript, TranscribeError>> answers;
    // Empty unless a test sets it; runs once for each decode, and so once for each window when the
    // engine has one.
    std::function<void()> during_decode;
    std::shared_ptr<FakeJobAdmission> admission = std::make_shared<FakeJobAdmission>();
    std::shared_ptr<FakeSchedulerMetrics> metrics = std::make_shared<FakeSchedulerMetrics>();
};

TEST_F(Transcribe, AudioOfExactlyTheLimitIsDecoded) {
    // 32,000 samples at 16,000 a second last exactly 2 s, so the limit itself is still allowed.
    const auto result = use_case(2s)->transcribe(command(std::vector<float>(32'000)));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(requests.size(), 1U);
}

TEST_F(Transcribe, AudioOneSampleOverTheLimitIsRefusedBeforeAnyPortIsAsked) {
    const auto result = use_case(2s)->transcribe(command(std::vector<float>(32'001)));
    ASSERT_FALSE(result.has_value());
    // One sample lasts 62,500 ns, so 32,001 of them give 2,000,062,500 ns. The error carries this
    // exact length, not one rounded to the limit, which would read as if the audio had fitted.
    EXPECT_EQ(result.error(), TranscribeError::too_long(2'000'062'500ns, 2s));
    expect_no_port_called();
}

TEST_F(Transcribe, ASuccessfulDecodeHandsTheGrantedLaneAndTheUncopiedAudioToTheEngine) {
    auto request = command(numbered_samples(48'000));
    // Taken before the command is moved. Moving a vector hands over its buffer, so finding the
    // same address at the engine proves that the samples were not copied on the way.
    const float* audio = request.samples.data();
    const auto options = request.options;

    const auto outcome = use_case()->transcribe(std::move(request));

    ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
    ASSERT_EQ(requests.size(), 1U);
    const auto& decode = requests.front();
    EXPECT_EQ(decode.samples->data(), audio) << "the audio was copied";
    EXPECT_EQ(decode.samples->size(), 48'000U);
    EXPECT_EQ(decode.target, admission->grant_target);
    EXPECT_EQ(*decode.model, speech_model("base"));
    EXPECT_EQ(decode.options, options);
    // Checked before and after the stop is requested: a token of another source would pass the
    // first check and fail the second.
    EXPECT_FALSE(decode.cancel.stop_requested());
    cancel.request_stop();
    EXPECT_TRUE(decode.cancel.stop_requested()) << "the engine must watch the call's token";

    EXPECT_EQ(outcome->transcript, answer_for(48'000));
    EXPECT_TRUE(outcome->ignored.empty());
    EXPECT_EQ(outcome->waited, 250ms);

    ASSERT_EQ(admission->requests.size(), 1U);
    // 48,000 samples at 16,000 a second. Admission is told the length of the audio together with
    // the caller's priority and party, and no deadline, as the command set none.
    EXPECT_EQ(admission->requests.front().audio, 3s);
    EXPECT_EQ(admission->requests.front().priority, JobPriority::Commit);
    EXPECT_EQ(admission->requests.front().party, "device:ws-7");
    EXPECT_FALSE(admission->requests.front().deadline.has_value());

    ASSERT_EQ(metrics->finishes.size(), 1U);
    EXPECT_EQ(metrics->finishes.front().priority, JobPriority::Commit);
    EXPECT_EQ(metrics->finishes.front().audio, 3s);
    // The check for returned lanes compares two counts and would also hold at 0 and 0, so the
    // grant is asserted first.
    EXPECT_EQ(admission->granted(), 1U);
    expect_lanes_returned();
}

TEST_F(Transcribe, TheLaneIsStillHeldWhenTheFinishedJobIsCounted) {
    // Runs inside the call that counts the job, at which point the lane must not have been
    // released. If it were given back first, the next job could start before this one had been
    // counted.
    metrics->on_finished = [this] { EXPECT_EQ(admission->released(), 0U); };
    ASSERT_TRUE(use_case()->transcribe(command(std::vector<float>(16'000))).has_value());
    // Proves that the hook ran at all; without it, its expectation could be skipped unnoticed.
    EXPECT_EQ(metrics->finishes.size(), 1U);
    expect_lanes_returned();
}

TEST_F(Transcribe, TheFinishedJobIsCountedAtThePriorityItWasScheduledAt) {
    // Makes the granted priority differ from the one asked for. The request to admission must
    // still say Interactive, while the finished job is counted as Commit, so the two numbers have
    // to come from different places.
    admission->grant_priority = JobPriority::Commit;
    auto preview = command(std::vector<float>(16'000 * 31));
    preview.priority = JobPriority::Interactive;
    ASSERT_TRUE(use_case()->transcribe(std::move(preview)).has_value());
    ASSERT_EQ(admission->requests.size(), 1U);
    EXPECT_EQ(admission->requests.front().priority, JobPriority::Interactive);
    EXPECT_EQ(admission->requests.front().audio, 31s);
    ASSERT_EQ(metrics->finishes.size(), 1U);
    EXPECT_EQ(metrics->finishes.front().priority, JobPriority::Commit);
}

// What a job asked as a preview is decoded with, at any length; a commit's options stay as asked.
TEST_F(Transcribe, APreviewIsDecodedWithOptionsNoDearerThanAPreviews) {
    using Options = velmarin::domain::TranscriptionOptions;
    // One request, with the options the engine must receive for it. The name appears in the
    // failure message through SCOPED_TRACE.
    struct Case {
        std::string name;
        JobPriority priority;
        std::size_t seconds;
        Options asked;
        Options used;
    };
    const Options standard;
    // Takes the options by value, so each variation starts from the untouched defaults and changes
    // nothing but what its lambda sets.
    const auto with = [](Options options, auto change) {
        change(options);
        return options;
    };
    const auto beam = [&](std::uint32_t size) {
        return with(standard, [&](Options& o) { o.beam_size = size; });
    };
    const auto context = [&](std::uint32_t tokens) {
        return with(standard, [&](Options& o) { o.max_context = tokens; });
    };
    const auto entropy = [&](float threshold) {
        return with(standard, [&](Options& o) { o.entropy_threshold = threshold; });
    };
    // Lies below the preview's limits in each costly option: beam 1 against 5, context 8 against
    // 64, threshold 1.0 against 2.8. It must arrive unchanged, which shows that the limits are
    // ceilings and not fixed values, and that the language and timestamp choices pass through.
    const auto cheap = with(standard, [](Options& o) {
        o.language = "de";
        o.beam_size = 1;
        o.max_context = 8;
        o.entropy_threshold = 1.0F;
        o.no_timestamps = true;
    });
    // For a preview each costly option is cut to its default on its own: a beam of 8 or 1000
    // becomes 5, a context of 224 becomes 64, a threshold of 1000 becomes 2.8. Commit and Take
    // keep what they ask, however dear.
    const std::vector<Case> cases = {
        {"the defaults stay", JobPriority::Interactive, 5, standard, standard},
        {"a wider beam is the default one", JobPriority::Interactive, 5, beam(8), beam(5)},
        {"a beam past the runtime's decoders as well", JobPriority::Interactive, 5, beam(1000),
         beam(5)},
        {"a longer context is the default one", JobPriority::Interactive, 5, context(224),
         context(64)},
        {"a threshold making every window fall back is the default one", JobPriority::Interactive,
         5, entropy(1000.0F), entropy(2.8F)},
        {"cheaper options stay", JobPriority::Interactive, 5, cheap, cheap},
        {"a preview past 30 s, waiting as a commit, as well", JobPriority::Interactive, 31,
         with(standard,
              [](Options& o) {
                  // Exceeds all three limits together in audio of 31 s. The result must equal the
                  // defaults, so neither the length nor the combination lifts a limit for a job
                  // asked as a preview.
                  o.beam_size = 8;
                  o.max_context = 224;
                  o.entropy_threshold = 1000.0F;
              }),
         standard},
        {"a commit keeps what it asks", JobPriority::Commit, 5, beam(8), beam(8)},
        {"a take as well", JobPriority::Take, 5, entropy(1000.0F), entropy(1000.0F)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so without this the second one would already find two
        // recorded requests.
        requests.clear();
        auto asked = command(std::vector<float>(16'000 * c.seconds));
        asked.priority = c.priority;
        asked.options = c.asked;
        ASSERT_TRUE(use_case()->transcribe(std::move(asked)).has_value());
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests.front().options, c.used);
    }
}

TEST_F(Transcribe, TheTokenOfTheCallIsAskedByAdmissionNotCopied) {
    // Shared and not captured by value, so copies of the callback made on the way still count in
    // the same number.
    auto standing = std::make_shared<int>(0);
    auto asked = command(std::vector<float>(16'000));
    asked.token_until = [standing] {
        ++*standing;
        return std::chrono::steady_clock::time_point::max();
    };
    ASSERT_TRUE(use_case()->transcribe(std::move(asked)).has_value());
    ASSERT_EQ(admission->requests.size(), 1U);
    ASSERT_TRUE(admission->requests.front().token_until);
    // Calls the function that admission received. It must be the caller's own: a total of 1
    // afterwards shows both that it was passed on and that the use case had not called it and kept
    // the answer.
    admission->requests.front().token_until();
    EXPECT_EQ(*standing, 1) << "asked once by the test, never by the use case";
}

TEST_F(Transcribe, OptionsTheEngineCannotHonourAreReportedAsIgnored) {
    // The command asks for German, which the engine now cannot honour. The decode still succeeds,
    // and the outcome names the option so that the caller learns of it.
    engine->caps.language = false;
    const auto outcome = use_case()->transcribe(command(std::vector<float>(16'000)));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->ignored, std::vector<UnsupportedOption>{UnsupportedOption::Language});
}

// One number of dictations and one layout of lane groups, with the share that the engine must be
// told. The name doubles as the test name, so it holds letters, digits and underscores only.
struct SharingCase {
    std::string name;
    std::uint32_t under_way;       // dictations counted from their first message
    std::vector<CardLoad> groups;  // the scheduler's lane groups
    std::uint32_t sharing;         // what the engine is told
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of SharingCase. It
// makes a failure show the case's name instead of a dump of bytes.
void PrintTo(const SharingCase& sharing, std::ostream* out) {
    *out << sharing.name;
}

class TranscribeSharing : public Transcribe, public ::testing::WithParamInterface<SharingCase> {};

// The engine hears how many dictations share the granted lane's group: those under way, this one
// among them, but never more than the group has lanes.
TEST_P(TranscribeSharing, TheEngineHearsHowManyDictationsShareTheLanesGroup) {
    const auto& c = GetParam();
    const auto card = admission->grant_target;
    const auto other = LaneTarget::card(*CardId::parse("pci-0000-02-00-0"));
    // Copies the group, because the parameter is constant, and swaps its placeholder for a real
    // target. The table is built without a fixture and so cannot name the card that this one
    // grants.
    for (auto group : c.groups) {
        group.target = group.target == LaneTarget::default_target() ? card : other;
        admission->scheduler_load.cards.push_back(group);
    }
    const auto transcribe = use_case();
    // Keeps the entries alive until the decode has run; an entry dropped inside the loop would end
    // its dictation at once and the count would stay at zero.
    std::vector<DictationsUnderWay::Entry> entries;
    for (std::uint32_t i = 0; i < c.under_way; ++i) {
        entries.push_back(transcribe->dictation_begins("device:ws-7"));
    }
    ASSERT_TRUE(transcribe->transcribe(command(std::vector<float>(16'000))).has_value());
    ASSERT_EQ(requests.size(), 1U);
    // Eight dictations on four lanes give 4, and six on the two lanes of the granted card give 2,
    // although another group has eight. The share never falls below 1: that is the answer when
    // nothing was counted, and also when three are under way but the granted group is not listed.
    EXPECT_EQ(requests.front().sharing, c.sharing);
}

// In `groups`, the default target stands for the granted card, anything else for another card.
INSTANTIATE_TEST_SUITE_P(
    Sharing, TranscribeSharing,
    ::testing::Values(SharingCase{.name = "a_caller_that_counts_nothing",
                                  .under_way = 0,
                                  .groups = {{.target = LaneTarget::default_target(), .lanes = 4}},
                                  .sharing = 1},
                      SharingCase{.name = "alone",
                                  .under_way = 1,
                                  .groups = {{.target = LaneTarget::default_target(), .lanes = 4}},
                                  .sharing = 1},
                      SharingCase{.name = "four_together_on_four_lanes",
                                  .under_way = 4,
                                  .groups = {{.target = LaneTarget::default_target(), .lanes = 4}},
                                  .sharing = 4},
                      SharingCase{.name = "eight_together_on_four_lanes",
                                  .under_way = 8,
                                  .groups = {{.target = LaneTarget::default_target(), .lanes = 4}},
                                  .sharing = 4},
                      SharingCase{.name = "the_lanes_of_the_granted_group_only",
                                  .under_way = 6,
                                  .groups = {{.target = LaneTarget::processor(), .lanes = 8},
                                             {.target = LaneTarget::default_target(), .lanes = 2}},
                                  .sharing = 2},
                      SharingCase{.name = "a_group_the_scheduler_no_longer_lists",
                                  .under_way = 3,
                                  .groups = {{.target = LaneTarget::processor(), .lanes = 8}},
                                  .sharing = 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Transcribe, ADictationIsCountedUntilItsEntryIsLetGo) {
    const auto transcribe = use_case();
    {
        auto first = transcribe->dictation_begins("device:ws-7");
        // The count has to move with the entry. The moved-from object stays in scope beside the
        // new one, so if both counted, the first decode would hear 3 instead of 2.
        auto moved = std::move(first);
        const auto second = transcribe->dictation_begins("device:ws-7");
        // Four lanes leave room for both dictations, so the 2 expected below comes from the count
        // and is not cut by the group's size.
        admission->scheduler_load.cards.push_back({.target = admission->grant_target, .lanes = 4});
        ASSERT_TRUE(transcribe->transcribe(command(std::vector<float>(16'000))).has_value());
    }
    ASSERT_TRUE(transcribe->transcribe(command(std::vector<float>(16'000))).has_value());
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].sharing, 2U);
    // The entries were destroyed at the end of the block, so the second decode is alone again.
    EXPECT_EQ(requests[1].sharing, 1U);
}

// The engine may wait for the dictations sent with this one whose audio is still arriving: not
// for one that has arrived, nor for one whose call ended without it, nor for another
// workstation's.
TEST_F(Transcribe, TheEngineCanWaitForTheDictationsStillArriving) {
    const auto transcribe = use_case();
    auto decoded = transcribe->dictation_begins("device:ws-7");
    // Its audio is complete, so it no longer counts as arriving although its entry is still held.
    decoded.arrived();
    auto sent_with_it = transcribe->dictation_begins("device:ws-7");
    { const auto ended_without_finish = transcribe->dictation_begins("device:ws-7"); }
    const auto another_workstations = transcribe->dictation_begins("device:ws-8");
    ASSERT_TRUE(transcribe->transcribe(command(std::vector<float>(16'000))).has_value());
    ASSERT_EQ(requests.size(), 1U);
    const auto others_arriving = requests.front().others_arriving;
    ASSERT_TRUE(others_arriving);
    // A wait of zero asks for the present state. The answer is true on account of sent_with_it
    // alone: the others have arrived, have ended or belong to another party.
    EXPECT_TRUE(others_arriving(0ms));

    // A wait far beyond the test's ends as the last of them arrives.
    auto waiting = std::async(std::launch::async, [&] { return others_arriving(1h); });
    // Moves the entry while the other thread may be waiting on it: the move must not look like an
    // end, and the arrival is then reported through the new object.
    auto moved = std::move(sent_with_it);
    moved.arrived();
    // Ten seconds bound the check, not the call. The future of std::async waits for its thread
    // when destroyed, so a missed wake-up would still hold the test up for the hour asked for.
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // With nobody left to wait for, the answer is false at once, even though the same hour is
    // allowed.
    EXPECT_FALSE(others_arriving(1h));
}

// The models present and withheld when a model is requested, and the error due. The lookup has to
// fail before anything is loaded or queued.
struct ModelCase {
    const char* name;
    const char* requested;
    std::vector<ModelFile> installed;
    std::vector<ModelId> withheld;
    TranscribeError expected;
};

class TranscribeModelLookup : public Transcribe, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(TranscribeModelLookup, FailsBeforeTheModelIsLoadedOrALaneIsAskedFor) {
    offered->installed = GetParam().installed;
    offered->withheld = GetParam().withheld;

    const auto result =
        use_case()->transcribe(command(std::vector<float>(16'000), GetParam().requested));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
    // Loading is costly and a lane is scarce, so a request that cannot succeed must reach neither.
    EXPECT_TRUE(made_resident().empty());
    EXPECT_TRUE(admission->requests.empty());
    EXPECT_TRUE(metrics->finishes.empty());
}

// Withholding is judged before presence: a withheld model gives not_offered whether it is
// installed or not, while "small", simply absent, gives not_installed. The file of "phi" is found,
// but it names llama.cpp and the registry holds just the whisper.cpp fake, so it ends in
// no_engine.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeModelLookup,
    ::testing::Values(ModelCase{"WithheldAndInstalled",
                                "base",
                                {speech_model("base")},
                                {ModelId("base")},
                                TranscribeError::not_offered(ModelId("base"))},
                      ModelCase{"WithheldAndMissing",
                                "base",
                                {},
                                {ModelId("base")},
                                TranscribeError::not_offered(ModelId("base"))},
                      ModelCase{"Missing",
                                "small",
                                {speech_model("base")},
                                {},
                                TranscribeError::not_installed(ModelId("small"))},
                      ModelCase{"InstructModel",
                                "phi",
                                {ModelFile{ModelId("phi"), EngineId("llama.cpp"),
                                           "/models/phi.gguf", ModelKind::Instruct}},
                                {},
                                TranscribeError::no_engine(ModelId("phi"))}),
    [](const auto& info) { return info.param.name; });

TEST_F(Transcribe, AModelThatDoesNotLoadIsNeverQueued) {
    const auto failure = TranscribeError::load_failed(ModelId("base"), "out of memory");
    // Captures the failure by reference, which is fine as the local outlives the call. The same
    // value must come back, so the engine's reason reaches the caller unaltered.
    engine->on_make_resident = [&](const ModelFile&) {
        return std::expected<void, TranscribeError>(std::unexpected(failure));
    };
    const auto result = use_case()->transcribe(command(std::vector<float>(16'000)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    EXPECT_TRUE(admission->requests.empty());
}

// A refusal from admission and the error that the caller must see for it.
struct RefusalCase {
    const char* name;
    AdmissionError refusal;
    TranscribeError expected;
};

class TranscribeRefused : public Transcribe, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TranscribeRefused, AfterTheModelWasMadeResident) {
    admission->refusal = GetParam().refusal;
    std::size_t resident_at_admission = 0;
    // Notes how often the model had been made resident at the moment admission is asked. The value
    // 1 proves the order: checking the log after the call could not tell loading before from
    // loading after.
    admission->on_admit = [&] { resident_at_admission = made_resident().size(); };

    const auto result = use_case()->transcribe(command(std::vector<float>(16'000)));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
    EXPECT_EQ(resident_at_admission, 1U);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(metrics->finishes.empty());
    EXPECT_EQ(admission->granted(), 0U);
}

// Refusals are wrapped in not_admitted with their details kept, except for a cancelled wait, which
// becomes the plain cancelled error. A caller thus sees the same error wherever in the call the
// stop took effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeRefused,
    ::testing::Values(
        RefusalCase{"QueueFull", AdmissionError::queue_full(500ms, 2, 2),
                    TranscribeError::not_admitted(AdmissionError::queue_full(500ms, 2, 2))},
        RefusalCase{"Draining", AdmissionError::draining(),
                    TranscribeError::not_admitted(AdmissionError::draining())},
        RefusalCase{"TooLate", AdmissionError::too_late(PaceHint::Behind),
                    TranscribeError::not_admitted(AdmissionError::too_late(PaceHint::Behind))},
        RefusalCase{"Cancelled", AdmissionError::cancelled(), TranscribeError::cancelled()}),
    [](const auto& info) { return info.param.name; });

TEST_F(Transcribe, ACallCancelledWhileItWaitsForALaneEndsCancelled) {
    admission->wait_for_cancel = true;
    auto use = use_case();
    // Starts with an error that the test does not expect, so a call that never stored its result
    // cannot pass as cancelled.
    std::expected<velmarin::app::TranscribeOutcome, TranscribeError> result =
        std::unexpected(TranscribeError::decode_failed("not run"));
    std::jthread call([&] { result = use->transcribe(command(std::vector<float>(16'000))); });
    // Waits until the call is queued before stopping it. Otherwise the stop could come first, and
    // the test would cover a call that was cancelled before it started waiting.
    admission->wait_until_waiting();
    cancel.request_stop();
    // Joined by hand before the result is read, since the other thread writes it; waiting for the
    // destructor would leave the checks below racing with that write.
    call.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TranscribeError::cancelled());
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(metrics->finishes.empty());
    expect_lanes_returned();
}

TEST_F(Transcribe, AFailedDecodeIsReturnedUnchangedAndReleasesTheLaneWithoutCountingTheJob) {
    for (const auto& failure :
         {TranscribeError::decode_failed("whisper_full returned -7"), TranscribeError::cancelled(),
          TranscribeError::load_failed(ModelId("base"), "no such card")}) {
        SCOPED_TRACE(to_string(failure));
        answers.push_back(std::unexpected(failure));
        // The fakes live through all three rounds, so the grant of this round is measured against
        // the count before it.
        const auto granted_before = admission->granted();

        const auto result = use_case()->transcribe(command(std::vector<float>(16'000)));

        ASSERT_FALSE(result.has_value());
        // The use case adds nothing of its own: even a load error that appears only while decoding
        // comes back as the engine gave it.
        EXPECT_EQ(result.error(), failure);
        EXPECT_EQ(admission->granted(), granted_before + 1);
        expect_lanes_returned();
    }
    EXPECT_TRUE(metrics->finishes.empty());
}

TEST_F(Transcribe, ADecodeThatThrowsStillGivesTheLaneBack) {
    // An exception skips the normal end of the call, so the lane can return only if releasing it
    // is tied to leaving the scope. A release written after the decode would leave 1 granted and 0
    // released.
    during_decode = [] { throw std::runtime_error("engine bug"); };
    const auto use = use_case();
    EXPECT_THROW((void)use->transcribe(command(std::vector<float>(16'000))), std::runtime_error);
    EXPECT_EQ(admission->granted(), 1U);
    expect_lanes_returned();
    EXPECT_TRUE(metrics->finishes.empty());
}

TEST_F(Transcribe, AnEngineWithAWindowDecodesTheAudioWindowByWindowAtTheirOffsets) {
    // One second is 16,000 samples, so the 40,000 samples are cut into windows of 16,000, 16,000
    // and 8,000; the last is short and not padded.
    engine->caps.window = 1s;

    const auto outcome = use_case()->transcribe(command(numbered_samples(40'000)));

    ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
    ASSERT_EQ(requests.size(), 3U);
    const std::size_t sizes[] = {16'000, 16'000, 8'000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].samples->size(), sizes[i]);
        // The samples hold their own index, so the windows must begin with 0, 16,000 and 32,000.
        // An overlap or a gap between two windows would show here.
        EXPECT_EQ(requests[i].samples->front(), static_cast<float>(i * 16'000));
    }
    const auto& segments = outcome->transcript.segments;
    ASSERT_EQ(segments.size(), 3U);
    // The engine starts each answer at 0, so the use case has to shift it by the window's offset.
    // The last window runs from 0 to 500 ms by itself and becomes 2 s to 2500 ms.
    EXPECT_EQ(segments[0].start, 0s);
    EXPECT_EQ(segments[0].end, 1s);
    EXPECT_EQ(segments[1].start, 1s);
    EXPECT_EQ(segments[1].end, 2s);
    EXPECT_EQ(segments[2].start, 2s);
    EXPECT_EQ(segments[2].end, 2500ms);
    EXPECT_EQ(segments[2].text, answer_for(8'000).segments.front().text);
    EXPECT_EQ(requests[1].model, requests[0].model) << "the model file is shared, not copied";
    EXPECT_EQ(requests[2].model, requests[0].model);
    EXPECT_EQ(outcome->transcript.decode_time, 3 * decode_time);
    EXPECT_EQ(outcome->transcript.engine, "whisper.cpp");
    EXPECT_EQ(outcome->transcript.backend, "cuda");
    // Three decodes are still one job: one lane, and one finish with the full 2.5 s of audio.
    ASSERT_EQ(metrics->finishes.size(), 1U);
    EXPECT_EQ(metrics->finishes.front().audio, 2500ms);
    expect_lanes_returned();
}

TEST_F(Transcribe, WindowedDecodingStopsAtTheFirstWindowAfterTheCallWasCancelled) {
    engine->caps.window = 1s;
    // Stops during the first window, which the fake still answers with success. The use case must
    // look at the token itself before the second window, or all three would be decoded.
    during_decode = [this] { cancel.request_stop(); };

    const auto result = use_case()->transcribe(command(numbered_samples(40'000)));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TranscribeError::cancelled());
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_TRUE(metrics->finishes.empty());
    expect_lanes_returned();
}

TEST_F(Transcribe, AFailingWindowEndsTheDecodeWithItsError) {
    engine->caps.window = 1s;
    // The first window succeeds and the second fails. Two requests in total show that the third
    // was not tried, and the caller gets the error instead of a partial transcript.
    answers.push_back(answer_for(16'000));
    answers.push_back(std::unexpected(TranscribeError::decode_failed("window two")));

    const auto result = use_case()->transcribe(command(numbered_samples(40'000)));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TranscribeError::decode_failed("window two"));
    EXPECT_EQ(requests.size(), 2U);
    EXPECT_TRUE(metrics->finishes.empty());
    expect_lanes_returned();
}

TEST_F(Transcribe, WindowedDecodingOfNoAudioGivesAnEmptyTranscriptOfTheEngine) {
    engine->caps.window = 1s;

    const auto outcome = use_case()->transcribe(command({}));

    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(requests.empty());
    // With no samples there is no window and no engine answer, so the engine's name has to come
    // from elsewhere than a decode, while the backend stays empty and the time zero. The job still
    // counts as finished and its lane goes back.
    EXPECT_EQ(outcome->transcript, (Transcript{{}, "whisper.cpp", "", 0ns}));
    EXPECT_EQ(metrics->finishes.size(), 1U);
    expect_lanes_returned();
}

}  // namespace

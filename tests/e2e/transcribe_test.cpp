#include <grpcpp/create_channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "asr_whisper/engine.hpp"
#include "domain/utf8.hpp"
#include "server_process.hpp"
#include "shim_native_dir.hpp"
#include "testing/support/wait.hpp"
#include "tiny_model.hpp"
#include "velmarin/v1/session.grpc.pb.h"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = grpc::ClientReaderWriter<v1::TranscribeRequest, v1::TranscribeEvent>;

constexpr const char* kToken = "e2e-transcribe-token";
constexpr const char* kModel = "tiny-test";

// 16-bit little-endian PCM of the generated test audio.
std::string pcm16(double seconds, std::uint32_t seed = 7) {
    std::string bytes;
    for (float sample : testing::generate_audio(seconds, seed)) {
        const auto value = static_cast<std::int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
        bytes.push_back(static_cast<char>(value & 0xff));
        bytes.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    return bytes;
}

v1::TranscribeRequest begin(const std::string& request_id, const std::string& model = kModel,
                            v1::Priority priority = v1::PRIORITY_TAKE) {
    v1::TranscribeRequest request;
    auto* b = request.mutable_begin();
    b->mutable_context()->set_request_id(request_id);
    b->mutable_context()->set_priority(priority);
    b->set_model_id(model);
    b->mutable_options()->set_language("en");
    return request;
}

v1::TranscribeRequest chunk(std::string_view bytes) {
    v1::TranscribeRequest request;
    request.mutable_chunk()->set_data(std::string(bytes));
    return request;
}

v1::TranscribeRequest finish() {
    v1::TranscribeRequest request;
    request.mutable_finish();
    return request;
}

// What one Transcribe call gave back.
struct Outcome {
    std::vector<v1::TranscribeEvent> events;
    grpc::Status status;
};

// A wider model whose encoder alone takes seconds for any audio: it holds a lane while other
// calls queue behind it. (What the tiny model decodes, and so how long it takes, is random.)
constexpr const char* kHolder = "holder";
constexpr testing::TinyWhisperShape kHolderShape{.layers = 4, .state = 512, .heads = 8};

// What the scheduler logs when a job of `priority` joins the queue, and when one gets its lane.
std::string waiting(std::string_view priority) {
    return "velmarin_infra::scheduler: waiting for a lane priority=" + std::string(priority);
}
std::string granted(std::string_view priority) {
    return "velmarin_infra::scheduler: lane granted priority=" + std::string(priority);
}

// The samples 16-bit little-endian PCM stands for: each value over 32768.
std::vector<float> samples_of(const std::string& pcm) {
    std::vector<float> samples;
    for (std::size_t at = 0; at + 1 < pcm.size(); at += 2) {
        const auto low = static_cast<std::uint8_t>(pcm[at]);
        const auto high = static_cast<std::uint8_t>(pcm[at + 1]);
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) /
                          32768.0F);
    }
    return samples;
}

// What the speech runtime the server loads makes of `pcm` when the test hands it the samples
// itself, with the options of a Begin that names the language alone. The tiny model's weights
// are random, so this is the only way to know what the server ought to answer.
// The runtime's probabilities change in their last digits with the number of threads a decode
// runs on, so the direct decode runs on as many as the server's did: no fewer because the machine
// is busy now.
std::vector<domain::TranscriptSegment> decoded_directly(const std::filesystem::path& model,
                                                        const std::string& pcm,
                                                        std::uint32_t threads) {
    auto settings = asr::EngineSettings::defaults();
    settings.native_dir = native_dir() / "cpu" / "whisper";
    settings.processors = threads;
    settings.most_threads_per_decode = threads;
    settings.processor_load = {};
    auto engine = asr::load_runtime(settings);
    if (!engine) {
        ADD_FAILURE() << "the runtime did not load: " << asr::to_string(engine.error());
        return {};
    }
    auto file = std::make_shared<domain::ModelFile>();
    file->id = domain::ModelId(kModel);
    file->engine = domain::EngineId(std::string(domain::kWhisperEngine));
    file->path = model;
    domain::TranscriptionOptions options;
    options.language = "en";
    auto transcript = (*engine)->transcribe(
        {.model = file,
         .target = domain::LaneTarget::default_target(),
         .samples = std::make_shared<const std::vector<float>>(samples_of(pcm)),
         .options = options,
         .cancel = {}});
    if (!transcript) {
        ADD_FAILURE() << "the direct decode failed: " << domain::to_string(transcript.error());
        return {};
    }
    return std::move(transcript->segments);
}

// A sidecar with the tiny generated model and the real speech runtime.
class Transcribe : public ::testing::Test {
  protected:
    // With `shim`, the server runs the real runtime through the forwarding libwhisper.so, which
    // says on the console when a decode begins and what the runtime answered.
    void start(std::vector<std::string> extra = {}, bool with_holder = false, bool shim = false) {
        std::filesystem::create_directories(dir_.path() / "models");
        testing::write_tiny_whisper_model(model_path(), {});
        if (with_holder) {
            testing::write_tiny_whisper_model(
                dir_.path() / "models" / (std::string("ggml-") + kHolder + ".bin"), kHolderShape);
        }
        std::vector<std::string> arguments{
            "--sidecar",
            "--data-dir",
            (dir_.path() / "data").string(),
            "--model-dir",
            (dir_.path() / "models").string(),
            "--native-dir",
            (shim ? shim_native_dir(dir_.path()) : native_dir()).string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::map<std::string, std::string> env{
            {"VELMARIN_SIDECAR_TOKEN", kToken},
            {"NO_COLOR", "1"},
            // The scheduler says when a job waits and when it gets its lane, the engine how
            // many threads a decode runs on.
            {"VELMARIN_LOG",
             "info,velmarin_infra::scheduler=debug,velmarin_asr_whisper::engine=debug"}};
        if (shim) {
            env.emplace("VELMARIN_TEST_SHIM_REPORT", "1");
        }
        server_.emplace(arguments, env, dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                       grpc::InsecureChannelCredentials());
        stub_ = v1::Transcription::NewStub(channel_);
    }

    // The orderly stop a workstation asks for when it quits.
    grpc::Status shutdown(std::uint32_t drain_ms) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        v1::ShutdownRequest request;
        request.set_drain_ms(drain_ms);
        v1::ShutdownResponse response;
        return v1::Session::NewStub(channel_)->Shutdown(&context, request, &response);
    }

    std::filesystem::path model_path() const {
        return dir_.path() / "models" / (std::string("ggml-") + kModel + ".bin");
    }

    std::string console() const { return read_file(dir_.path() / "stderr.txt"); }

    // The threads the server's `nth` decode (from 1) ran on, from its console.
    std::uint32_t decode_threads(std::size_t nth) const {
        static constexpr std::string_view kStarted = "decode started threads=";
        std::vector<std::uint32_t> counts;
        const bool seen = velmarin::testing::wait_until([&] {
            counts.clear();
            const std::string text = console();
            for (auto at = text.find(kStarted); at != std::string::npos;
                 at = text.find(kStarted, at + 1)) {
                counts.push_back(std::uint32_t(std::stoul(text.substr(at + kStarted.size()))));
            }
            return counts.size() >= nth;
        });
        EXPECT_TRUE(seen) << "no decode number " << nth << " on the console: " << console();
        return seen ? counts[nth - 1] : 1;
    }

    // Waits until the console has shown `text` at least `times` times; a step waits on the server
    // having got there, never on a guess at how long that takes.
    bool console_shows(std::string_view text, std::size_t times) const {
        return testing::wait_until(
            [&] {
                const auto seen = console();
                std::size_t count = 0;
                for (auto at = seen.find(text); at != std::string::npos;
                     at = seen.find(text, at + text.size())) {
                    ++count;
                }
                return count >= times;
            },
            120s, 20ms);
    }

    std::unique_ptr<Stream> open(grpc::ClientContext& context) {
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        return stub_->Transcribe(&context);
    }

    // Sends the requests in order, closes the sending side, then reads every event.
    Outcome call(const std::vector<v1::TranscribeRequest>& requests) {
        grpc::ClientContext context;
        auto stream = open(context);
        for (const auto& request : requests) {
            if (!stream->Write(request)) {
                break;
            }
        }
        stream->WritesDone();
        Outcome outcome;
        v1::TranscribeEvent event;
        while (stream->Read(&event)) {
            outcome.events.push_back(event);
        }
        outcome.status = stream->Finish();
        return outcome;
    }

    // Sends each message as the bytes given, whether or not they are a TranscribeRequest.
    Outcome call_raw(const std::vector<std::string>& messages) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, v1::TranscribeEvent>> stream(
            grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, v1::TranscribeEvent>::
                Create(channel_.get(),
                       grpc::internal::RpcMethod("/velmarin.v1.Transcription/Transcribe",
                                                 grpc::internal::RpcMethod::BIDI_STREAMING),
                       &context));
        for (const auto& message : messages) {
            grpc::Slice slice(message);
            grpc::ByteBuffer buffer(&slice, 1);
            if (!stream->Write(buffer)) {
                break;
            }
        }
        stream->WritesDone();
        Outcome outcome;
        v1::TranscribeEvent event;
        while (stream->Read(&event)) {
            outcome.events.push_back(event);
        }
        outcome.status = stream->Finish();
        return outcome;
    }

    // Begin, the audio in 100 ms chunks, Finish.
    std::vector<v1::TranscribeRequest> dictation(const std::string& id, const std::string& audio,
                                                 v1::Priority priority = v1::PRIORITY_TAKE,
                                                 const std::string& model = kModel) {
        std::vector<v1::TranscribeRequest> requests{begin(id, model, priority)};
        for (std::size_t at = 0; at < audio.size(); at += 3200) {
            requests.push_back(chunk(std::string_view(audio).substr(at, 3200)));
        }
        requests.push_back(finish());
        return requests;
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<v1::Transcription::Stub> stub_;
};

// The server hands the runtime the samples the client's PCM stands for and gives back every
// segment it decodes: its answer is what the same runtime makes of those samples directly, over
// one of the runtime's 30 s windows and over two.
TEST_F(Transcribe, ADictationComesBackAsTimedSegmentsAndTokens) {
    start();
    std::size_t decodes = 0;
    for (const double seconds : {1.0, 35.0}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        const std::string audio = pcm16(seconds);
        const auto outcome = call(dictation("req-1", audio));
        ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
        ASSERT_EQ(outcome.events.size(), 2u);
        ASSERT_TRUE(outcome.events[0].has_accepted());
        EXPECT_EQ(outcome.events[0].accepted().session_id(), "req-1");
        EXPECT_EQ(outcome.events[0].context().request_id(), "req-1");
        EXPECT_EQ(outcome.events[0].context().pace_hint(), v1::PACE_HINT_KEEPING_UP);
        ASSERT_TRUE(outcome.events[1].has_result());
        const auto& result = outcome.events[1].result();
        EXPECT_EQ(result.backend(), "cpu");
        EXPECT_EQ(result.commit_index(), 1u);

        const auto threads = decode_threads(++decodes);
        const auto expected = decoded_directly(model_path(), audio, threads);
        ASSERT_FALSE(expected.empty()) << "the runtime decodes the clip into segments";
        ASSERT_EQ(std::size_t(result.segments_size()), expected.size());
        std::string joined;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const auto& segment = result.segments(int(i));
            const auto& want = expected[i];
            EXPECT_EQ(segment.text(), domain::lossy_utf8(want.text));
            EXPECT_EQ(segment.start_ms(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(want.start).count());
            EXPECT_EQ(segment.end_ms(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(want.end).count());
            ASSERT_EQ(std::size_t(segment.tokens_size()), want.tokens.size());
            for (std::size_t t = 0; t < want.tokens.size(); ++t) {
                EXPECT_EQ(segment.tokens(int(t)).text(), domain::lossy_utf8(want.tokens[t].text));
                EXPECT_EQ(segment.tokens(int(t)).probability(), want.tokens[t].probability);
            }
            joined += segment.text();
        }
        EXPECT_EQ(result.text(), joined);
        if (seconds < 30.0) {
            // The model hears the audio: another clip decodes otherwise, so samples the server
            // had converted wrongly could not have given the segments above.
            EXPECT_NE(decoded_directly(model_path(), pcm16(seconds, 8), threads), expected);
        }
    }
}

// The build holds one CPU module per instruction-set level: the start-up line says which one
// ggml loaded for this processor, beside the runtime's other facts.
TEST_F(Transcribe, TheServerSaysWhichCpuModuleItLoaded) {
    start();
    const std::string text = console();
    const auto at = text.find("whisper runtime loaded");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("cpu_module=libggml-cpu"), std::string::npos) << line;
    EXPECT_NE(line.find("cpu_features="), std::string::npos) << line;
    // And the processors and quota its decodes on the processor go by: the server inherits this
    // test's affinity.
    const auto allowance = asr::processor_allowance_now();
    ASSERT_TRUE(allowance.has_value());
    EXPECT_NE(line.find("processors=" + asr::processor_list(allowance->processors) + " "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("cpu_quota="), std::string::npos) << line;
}

TEST_F(Transcribe, RefusalsEndTheCallWithTheirStatus) {
    start({"--max-audio-seconds", "2"});
    v1::TranscribeRequest eight_khz = begin("r");
    eight_khz.mutable_begin()->mutable_format()->set_sample_rate(8000);
    eight_khz.mutable_begin()->mutable_format()->set_channels(1);
    eight_khz.mutable_begin()->mutable_format()->set_encoding(v1::AudioFormat::ENCODING_PCM_S16LE);
    const struct {
        const char* what;
        std::vector<v1::TranscribeRequest> requests;
        grpc::StatusCode code;
        std::string message;
        std::size_t events;
    } cases[] = {
        {"a model that is not there", dictation("r", pcm16(0.5), v1::PRIORITY_TAKE, "absent"),
         grpc::NOT_FOUND, "model absent is not installed on this server", 1},
        {"audio longer than the limit", dictation("r", pcm16(2.05)), grpc::RESOURCE_EXHAUSTED,
         "audio exceeds the 2 seconds this server accepts", 1},
        {"another sample rate",
         {eight_khz, chunk(pcm16(0.1))},
         grpc::INVALID_ARGUMENT,
         "unsupported audio format: 8000 Hz, 1 channel(s), encoding 1. This server takes 16 kHz "
         "mono PCM.",
         1},
        {"a stream that ends without Finish", {begin("r"), chunk(pcm16(0.5))}, grpc::OK, "", 1},
        {"Finish without audio",
         {begin("r"), finish()},
         grpc::INVALID_ARGUMENT,
         "Finish arrived with no audio",
         1},
        {"Finish before Begin", {finish()}, grpc::OK, "", 0},
        {"audio before Begin",
         {chunk(pcm16(0.1))},
         grpc::INVALID_ARGUMENT,
         "audio arrived before Begin",
         0},
        {"Begin twice", {begin("r"), begin("r")}, grpc::INVALID_ARGUMENT, "Begin sent twice", 1},
    };
    for (const auto& c : cases) {
        const auto outcome = call(c.requests);
        EXPECT_EQ(outcome.status.error_code(), c.code)
            << c.what << ": " << outcome.status.error_message();
        EXPECT_EQ(outcome.status.error_message(), c.message) << c.what;
        EXPECT_EQ(outcome.events.size(), c.events) << c.what;
    }
}

// A limit beyond any audio a call could hold is no limit at all, not a wrapped-around refusal.
TEST_F(Transcribe, AnAudioLimitBeyondEveryDictationRefusesNone) {
    start({"--max-audio-seconds", "18446744073709551615"});
    const auto outcome = call(dictation("r", pcm16(0.5)));
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    EXPECT_EQ(outcome.events.size(), 2u);
}

// A message that does not decode is a failure the client must see, never the end of its stream.
TEST_F(Transcribe, AnItemThatDoesNotDecodeEndsTheCallWithTheDecodeStatus) {
    start();
    auto not_utf8 = begin("r");
    not_utf8.mutable_begin()->set_model_id("tiny-\xff\xfe");
    const struct {
        const char* what;
        std::vector<std::string> messages;
        std::size_t events;
    } cases[] = {
        {"bytes that are no request",
         {begin("r").SerializeAsString(), chunk(pcm16(0.1)).SerializeAsString(), "\xff\xff\xff",
          finish().SerializeAsString()},
         1},
        {"a model id that is not UTF-8",
         {not_utf8.SerializeAsString(), chunk(pcm16(0.1)).SerializeAsString(),
          finish().SerializeAsString()},
         0},
    };
    for (const auto& c : cases) {
        const auto outcome = call_raw(c.messages);
        EXPECT_EQ(outcome.status.error_code(), grpc::INTERNAL)
            << c.what << ": " << outcome.status.error_message();
        EXPECT_TRUE(
            outcome.status.error_message().starts_with("failed to decode Protobuf message: "))
            << c.what << ": " << outcome.status.error_message();
        EXPECT_EQ(outcome.events.size(), c.events) << c.what;
    }
}

// A chunk over the message limit is out of range, not "busy": retrying it can never succeed.
TEST_F(Transcribe, AChunkOverTheMessageLimitIsOutOfRange) {
    start();
    auto largest = chunk(std::string(4'194'304 - 10, '\0'));
    ASSERT_EQ(largest.ByteSizeLong(), 4'194'304u);
    // Taken: the client then leaves without Finish, which ends the call quietly.
    auto taken = call({begin("r"), largest});
    EXPECT_TRUE(taken.status.ok()) << taken.status.error_message();

    auto over = chunk(std::string(4'194'304 - 9, '\0'));
    ASSERT_EQ(over.ByteSizeLong(), 4'194'305u);
    const auto refused = call({begin("r"), over, finish()});
    EXPECT_EQ(refused.status.error_code(), grpc::OUT_OF_RANGE);
    EXPECT_EQ(refused.status.error_message(),
              "Error, decoded message length too large: found 4194305 bytes, the limit is: "
              "4194304 bytes");
}

// Three bytes of 16-bit audio are one sample; far too short to hold a word, but a dictation all
// the same, with or without a language given.
TEST_F(Transcribe, AOneSampleDictationIsTranscribed) {
    start();
    for (const bool language_given : {false, true}) {
        auto opening = begin("r");
        if (!language_given) {
            opening.mutable_begin()->mutable_options()->clear_language();
        }
        const auto outcome = call({opening, chunk(std::string("\x10\x00\x7f", 3)), finish()});
        EXPECT_TRUE(outcome.status.ok())
            << "language given: " << language_given << ": " << outcome.status.error_message();
        ASSERT_EQ(outcome.events.size(), 2u) << language_given;
        EXPECT_TRUE(outcome.events[1].has_result()) << language_given;
    }
}

// A refusal names the client's value, but never more of it than a status can carry.
TEST_F(Transcribe, ALongModelIdComesBackCut) {
    start();
    const std::string model(10'240, 'm');
    const auto outcome = call(dictation("r", pcm16(0.1), v1::PRIORITY_TAKE, model));
    EXPECT_EQ(outcome.status.error_code(), grpc::NOT_FOUND);
    EXPECT_EQ(outcome.status.error_message(), "model " + std::string(256, 'm') +
                                                  "... (cut from 10240 bytes) is not installed "
                                                  "on this server");
}

TEST_F(Transcribe, WithoutTheTokenNothingIsTranscribed) {
    start();
    grpc::ClientContext context;
    auto stream = stub_->Transcribe(&context);
    stream->Write(begin("r"));
    stream->WritesDone();
    v1::TranscribeEvent event;
    EXPECT_FALSE(stream->Read(&event));
    EXPECT_EQ(stream->Finish().error_code(), grpc::UNAUTHENTICATED);
}

// The client's leaving reaches the runtime, which stops between its steps: the lane is free for
// the next call at once instead of after the windows the abandoned decode had still to go.
TEST_F(Transcribe, AClientThatLeavesMidDecodeFreesItsLane) {
    start({"--lanes", "1"}, true, true);
    {
        grpc::ClientContext context;
        auto stream = open(context);
        // Eight of the runtime's 30 s windows: one the decode is in when the client leaves, and
        // seven it would still go through had it gone on.
        for (const auto& request : dictation("leaving", pcm16(240.0), v1::PRIORITY_TAKE, kHolder)) {
            stream->Write(request);
        }
        v1::TranscribeEvent accepted;
        ASSERT_TRUE(stream->Read(&accepted));
        ASSERT_TRUE(console_shows("shim: decode began", 1)) << console();
        context.TryCancel();
        EXPECT_EQ(stream->Finish().error_code(), grpc::CANCELLED);
    }
    ASSERT_TRUE(console_shows("shim: decode ended", 1)) << console();
    // A decode that went through all eight windows answers 0; one stopped on the abort does not.
    EXPECT_EQ(console().find("shim: decode ended result=0"), std::string::npos) << console();

    const auto next = call(dictation("next", pcm16(0.5)));
    EXPECT_TRUE(next.status.ok()) << next.status.error_message();
    ASSERT_EQ(next.events.size(), 2u);
    EXPECT_TRUE(next.events[1].has_result());
    const auto text = console();
    const auto abandoned_end = text.find("shim: decode ended");
    const auto next_began = text.find("shim: decode began", text.find("shim: decode began") + 1);
    ASSERT_NE(next_began, std::string::npos) << text;
    EXPECT_LT(abandoned_end, next_began) << text;
    EXPECT_NE(text.find("shim: decode ended result=0", next_began), std::string::npos) << text;
}

// Queued work is served by priority when the lane frees; an interactive preview never queues: with
// every lane busy it is refused at once, since it would arrive too late to be of use.
TEST_F(Transcribe, ConcurrentDictationsAreServedByPriority) {
    start({"--lanes", "1"}, true);
    // The first call takes the only lane and keeps it, eight windows of the wider model, until
    // the test leaves it; the others queue behind it at their priorities.
    grpc::ClientContext holding;
    auto first = open(holding);
    for (const auto& request : dictation("first", pcm16(240.0), v1::PRIORITY_TAKE, kHolder)) {
        first->Write(request);
    }
    v1::TranscribeEvent accepted;
    ASSERT_TRUE(first->Read(&accepted));
    ASSERT_TRUE(console_shows(granted("take"), 1)) << console();
    auto run = [&](std::string id, v1::Priority priority) {
        const auto outcome = call(dictation(id, pcm16(0.5), priority));
        return outcome.status.ok() ? id : id + " failed: " + outcome.status.error_message();
    };
    auto batch = std::async(std::launch::async, run, "batch", v1::PRIORITY_BATCH);
    auto take = std::async(std::launch::async, run, "take", v1::PRIORITY_TAKE);
    auto commit = std::async(std::launch::async, run, "commit", v1::PRIORITY_COMMIT);
    for (const auto* queued : {"batch", "take", "commit"}) {
        ASSERT_TRUE(console_shows(waiting(queued), 1)) << console();
    }
    const auto preview = call(dictation("preview", pcm16(0.5), v1::PRIORITY_INTERACTIVE));
    EXPECT_EQ(preview.status.error_code(), grpc::CANCELLED);
    EXPECT_EQ(preview.status.error_message(), "the preview would have arrived too late");
    holding.TryCancel();
    EXPECT_EQ(first->Finish().error_code(), grpc::CANCELLED);
    EXPECT_EQ(batch.get(), "batch");
    EXPECT_EQ(take.get(), "take");
    EXPECT_EQ(commit.get(), "commit");
    // The order the lane went round in, as the scheduler granted it: each grant comes after the
    // decode before it gave the lane back, so the log's order is the order of service (the order
    // the clients read their answers in is not: a client may read its answer late).
    ASSERT_TRUE(console_shows(granted("batch"), 1)) << console();
    const std::string text = console();
    std::vector<std::string> served;
    const std::string marker = "lane granted priority=";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const auto word = at + marker.size();
        served.push_back(text.substr(word, text.find_first_of(" \n", word) - word));
    }
    EXPECT_EQ(served, (std::vector<std::string>{"take", "commit", "take", "batch"})) << text;

    const auto alone = call(dictation("alone", pcm16(0.5), v1::PRIORITY_INTERACTIVE));
    EXPECT_TRUE(alone.status.ok()) << "with the lane free a preview is served";
}

// A workstation that quits while a dictation decodes still gets its transcript: the stop refuses
// queued work but lets the running decode finish within the window.
TEST_F(Transcribe, AnOrderlyStopLetsTheRunningDecodeFinishAndRefusesTheQueue) {
    start({"--lanes", "1"}, true);
    // Loaded once, so the dictation below goes straight to its lane.
    ASSERT_TRUE(call(dictation("warm", pcm16(0.5), v1::PRIORITY_TAKE, kHolder)).status.ok());
    auto running = std::async(std::launch::async, [&] {
        return call(dictation("running", pcm16(1.0), v1::PRIORITY_TAKE, kHolder));
    });
    ASSERT_TRUE(console_shows(granted("take"), 2)) << console();  // the warm call's, then its
    auto queued =
        std::async(std::launch::async, [&] { return call(dictation("queued", pcm16(0.5))); });
    ASSERT_TRUE(console_shows(waiting("take"), 1)) << console();
    // A window far beyond the decode, however loaded the machine: the stop waits for it.
    ASSERT_TRUE(shutdown(600'000).ok());

    const auto refused = queued.get();
    EXPECT_EQ(refused.status.error_code(), grpc::UNAVAILABLE);
    EXPECT_EQ(refused.status.error_message(),
              "the server is shutting down and is not taking new work");
    const auto finished = running.get();
    EXPECT_TRUE(finished.status.ok()) << finished.status.error_message() << console();
    ASSERT_EQ(finished.events.size(), 2u);
    EXPECT_TRUE(finished.events[1].has_result());
    EXPECT_EQ(server_->wait_exit(30s), 0);
    EXPECT_EQ(console().find("stopping anyway"), std::string::npos) << console();
}

// A decode that outlasts the window is cut off: its call ends with a status and the process exits.
TEST_F(Transcribe, ADecodeThatOutlastsTheDrainWindowIsCutOff) {
    start({"--lanes", "1"}, true);
    ASSERT_TRUE(call(dictation("warm", pcm16(0.5), v1::PRIORITY_TAKE, kHolder)).status.ok());
    auto running = std::async(std::launch::async, [&] {
        return call(dictation("running", pcm16(1.0), v1::PRIORITY_TAKE, kHolder));
    });
    ASSERT_TRUE(console_shows(granted("take"), 2)) << console();  // the decode has its lane
    ASSERT_TRUE(shutdown(1).ok());

    const auto cut = running.get();
    EXPECT_FALSE(cut.status.ok());
    EXPECT_EQ(cut.events.size(), 1u) << "no result after the cut";
    EXPECT_EQ(server_->wait_exit(30s), 0);
    EXPECT_NE(console().find("connections were still open; stopping anyway window=1ms"),
              std::string::npos)
        << console();
}

}  // namespace
}  // namespace velmarin::e2e

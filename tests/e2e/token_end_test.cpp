// Calls that outlive the access token they came with: once it has ended they are their address's,
// and give way to the workstation the token was issued to; unless the workstation renewed its token
// on their connection, which carries them along.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flooded_server.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "reflection_flood.hpp"
#include "shim_native_dir.hpp"
#include "testing/support/wait.hpp"
#include "tiny_model.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";
// What the server lets one connection hold at once.
constexpr int kStreamsPerConnection = 32;
// What the gate lets one address hold without a token.
constexpr int kStreamsPerAddress = 64;
// Tokens issued for a second, taken for the leeway after it: a token ends in about half a minute.
constexpr auto kTokenEndsWithin = std::chrono::seconds(60);
constexpr const char* kModel = FloodedServer::kTinyModel;

// A practice server issuing short tokens, with the tiny speech model and an enrolled workstation
// signed in.
class TokenEnd : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            start_with_tiny_model("", {{"VELMARIN_TEST_ACCESS_TOKEN_SECONDS", "1"}}));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation_));
    }

    static grpc::Status list_models(const std::shared_ptr<grpc::Channel>& on,
                                    const std::string& token) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListModelsResponse response;
        return v1::Catalog::NewStub(on)->ListModels(&context, {}, &response);
    }

    // A new token for the workstation, asked for on `on`; empty when refused.
    std::string renewed(const std::shared_ptr<grpc::Channel>& on) const {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        v1::AuthenticateRequest request;
        request.set_device_id(workstation_.device_id);
        request.set_device_secret(workstation_.device_secret);
        v1::AuthenticateResponse response;
        const auto status = v1::Session::NewStub(on)->Authenticate(&context, request, &response);
        return status.ok() ? response.access_token() : std::string();
    }

    // Once the token the thief holds has ended, the workstation renews on `own` as the desktop
    // client does, and 20 calls there are all answered.
    void every_call_answered_once_the_stolen_token_has_ended(
        const std::shared_ptr<grpc::Channel>& own) {
        ASSERT_TRUE(velmarin::testing::wait_until(
            [&] {
                return list_models(channel(), workstation_.token).error_code() ==
                       grpc::StatusCode::UNAUTHENTICATED;
            },
            kTokenEndsWithin))
            << "the stolen token did not end";
        std::string token;
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return !(token = renewed(own)).empty(); },
                                                  std::chrono::seconds(10)));

        int refused = 0;
        std::string failure;
        for (int call = 0; call < 20; ++call) {
            const auto status = list_models(own, token);
            if (!status.ok()) {
                ++refused;
                failure = status.error_message();
            }
        }
        EXPECT_EQ(refused, 0) << "of 20 calls; the last: " << failure;
    }

    SignedInWorkstation workstation_;
};

// A thief with the workstation's token holds 2 connections of Health Watches whose requests have
// ended. Once that token has ended they are the thief's address's, and every call of the
// workstation, renewed on its own channel, is answered.
TEST_P(TokenEnd, AThiefsFinishedCallsGiveWayOnceTheStolenTokenHasEnded) {
    std::vector<std::unique_ptr<RawH2>> thief;
    for (int connection = 0; connection < 2; ++connection) {
        auto& held = thief.emplace_back(
            std::make_unique<RawH2>(port_, RawH2::Options{.tls = true, .source = "127.0.5.1"}));
        std::string calls;
        for (std::uint32_t stream = 1; stream < 2 * kStreamsPerConnection; stream += 2) {
            calls +=
                RawH2::headers({.stream = stream,
                                .path = kWatch,
                                .extra = {{"authorization", "Bearer " + workstation_.token}}}) +
                RawH2::message(stream, "");
        }
        ASSERT_TRUE(held->send(calls));
    }
    for (auto& held : thief) {
        EXPECT_TRUE(velmarin::testing::wait_until([&] {
            held->drain();
            return held->data_frames() >= kStreamsPerConnection;
        })) << "the thief's watches were not all answered: "
            << held->data_frames() << " answers, " << held->resets_received() << " resets";
    }

    const auto own = channel();
    every_call_answered_once_the_stolen_token_has_ended(own);
}

// A thief with the workstation's token holds as many dictations open as a workstation may, over
// two connections, each begun and waiting for its audio. While that token
// stands, the workstation's own connection, holding nothing, is served, the thief's heaviest
// giving way; once it has ended, the thief's dictations are its address's, and every call of the
// workstation, renewed on its own channel, is answered.
TEST_P(TokenEnd, AThiefsDictationsLeaveTheWorkstationItsCallsOnceTheStolenTokenHasEnded) {
    constexpr const char* kTranscribe = "/velmarin.v1.Transcription/Transcribe";
    constexpr int kCallsPerWorkstation = 32;
    v1::TranscribeRequest begin;
    begin.mutable_begin()->mutable_context()->set_request_id("held");
    begin.mutable_begin()->set_model_id(kModel);
    std::vector<std::unique_ptr<RawH2>> thief;
    for (int connection = 0; connection < 2; ++connection) {
        auto& held = thief.emplace_back(
            std::make_unique<RawH2>(port_, RawH2::Options{.tls = true, .source = "127.0.5.1"}));
        std::string calls;
        for (std::uint32_t stream = 1; stream < kCallsPerWorkstation; stream += 2) {
            calls +=
                RawH2::headers({.stream = stream,
                                .path = kTranscribe,
                                .extra = {{"authorization", "Bearer " + workstation_.token}}}) +
                RawH2::message(stream, begin.SerializeAsString(), false, false);
        }
        ASSERT_TRUE(held->send(calls));
    }
    // Each dictation says it was accepted once it holds its place.
    for (auto& held : thief) {
        EXPECT_TRUE(velmarin::testing::wait_until([&] {
            held->drain();
            return held->data_frames() >= kCallsPerWorkstation / 2;
        })) << "the thief's dictations were not all accepted: "
            << held->data_frames() << " answers, " << held->resets_received() << " resets";
    }
    const auto own = channel();
    const auto beside = list_models(own, workstation_.token);
    EXPECT_TRUE(beside.ok()) << beside.error_message();

    every_call_answered_once_the_stolen_token_has_ended(own);
    // The thief's dictations were not ended for it: they are merely no longer the workstation's.
    std::uint64_t ended = 0;
    for (auto& held : thief) {
        held->drain();
        ended += held->ended();
    }
    EXPECT_EQ(ended, 1u) << "only the one that gave way to the workstation's first call ends";
}

// 16-bit little-endian PCM of `seconds` of the generated test audio, in 100 ms chunks.
std::vector<std::string> chunks_of(double seconds) {
    std::vector<std::string> chunks;
    std::string bytes;
    for (const float sample : velmarin::testing::generate_audio(seconds)) {
        const auto value = static_cast<std::int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
        bytes.push_back(static_cast<char>(value & 0xff));
        bytes.push_back(static_cast<char>((value >> 8) & 0xff));
        if (bytes.size() == 3200) {
            chunks.push_back(std::exchange(bytes, {}));
        }
    }
    if (!bytes.empty()) {
        chunks.push_back(bytes);
    }
    return chunks;
}

// A dictation spoken over 40 s, longer than its first token stands, on a channel that also holds
// the workstation's Health Watch; neighbours on its address hold every stream the gate lets the
// address hold without a token, and ask for more. The workstation renews its token on that channel
// midway: its streams stay its own, and the dictation is transcribed to its end. (Were they its
// address's, its connection would hold the most of the address, and the dictation, whose request
// has not ended, would give way to a neighbour.)
TEST_P(TokenEnd, ADictationRenewedOnItsChannelOutlivesItsFirstToken) {
    const auto own = channel();
    grpc::ClientContext watching;
    watching.AddMetadata("authorization", "Bearer " + workstation_.token);
    auto watch = grpc::health::v1::Health::NewStub(own)->Watch(&watching, {});
    grpc::health::v1::HealthCheckResponse serving;
    ASSERT_TRUE(watch->Read(&serving));

    ReflectionFlood neighbours([this] { return channel(); }, kStreamsPerAddress + 6,
                               kStreamsPerAddress + 6, std::chrono::seconds(120));
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return neighbours.open() == kStreamsPerAddress;
    })) << neighbours.open()
        << " of the neighbours' streams open";

    grpc::ClientContext dictating;
    dictating.AddMetadata("authorization", "Bearer " + workstation_.token);
    auto dictation = v1::Transcription::NewStub(own)->Transcribe(&dictating);
    v1::TranscribeRequest begin;
    begin.mutable_begin()->mutable_context()->set_request_id("across");
    begin.mutable_begin()->mutable_context()->set_priority(v1::PRIORITY_TAKE);
    begin.mutable_begin()->set_model_id(kModel);
    begin.mutable_begin()->mutable_options()->set_language("en");
    ASSERT_TRUE(dictation->Write(begin));
    // Spoken as a doctor speaks, a chunk each 100 ms; the token renewed 10 s in, long before the
    // first one ends, and used on the channel at once, as a workstation does.
    const auto chunks = chunks_of(40.0);
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (; sent < chunks.size(); ++sent) {
        if (sent == 100) {
            // The gate learns of the new token from the first call that carries it.
            const auto token = renewed(own);
            EXPECT_FALSE(token.empty());
            EXPECT_TRUE(list_models(own, token).ok());
        }
        std::this_thread::sleep_until(started + sent * std::chrono::milliseconds(100));
        v1::TranscribeRequest chunk;
        chunk.mutable_chunk()->set_data(chunks[sent]);
        if (!dictation->Write(chunk)) {
            break;
        }
    }
    EXPECT_EQ(sent, chunks.size())
        << "the dictation ended " << (std::chrono::steady_clock::now() - started) / 1s
        << " s in, while it was being spoken";
    v1::TranscribeRequest finish;
    finish.mutable_finish();
    dictation->Write(finish);
    dictation->WritesDone();
    std::vector<v1::TranscribeEvent> events;
    v1::TranscribeEvent event;
    while (dictation->Read(&event)) {
        events.push_back(event);
    }
    const auto status = dictation->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].has_accepted());
    EXPECT_TRUE(events[1].has_result());

    neighbours.stop();
    watching.TryCancel();
    watch->Finish();
}

INSTANTIATE_TEST_SUITE_P(Practice, TokenEnd, ::testing::Values(true));

// The same practice on one lane, whose decodes the speech runtime holds back while the file
// `hold_` exists, and whose scheduler says when a decode waits and when it gets its lane.
class TokenEndOnOneLane : public TokenEnd {
  protected:
    void SetUp() override {
        const auto models = dir_.path() / "models";
        std::filesystem::create_directories(models);
        testing::write_tiny_whisper_model(models / (std::string("ggml-") + kModel + ".bin"), {});
        std::ofstream(hold_) << "held\n";
        ASSERT_NO_FATAL_FAILURE(
            start("",
                  {{"VELMARIN_TEST_ACCESS_TOKEN_SECONDS", "1"},
                   {"VELMARIN_TEST_SHIM_HOLD", hold_.string()},
                   {"VELMARIN_LOG", "info,velmarin_infra::scheduler=debug"}},
                  {"--model-dir", models.string(), "--native-dir",
                   shim_native_dir(dir_.path()).string(), "--no-update-check", "--lanes", "1"}));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation_));
    }
    void TearDown() override { std::filesystem::remove(hold_); }

    // Half a second dictated on `on` with `token` at `priority`; how the call ended.
    static grpc::Status dictate(const std::shared_ptr<grpc::Channel>& on, const std::string& token,
                                v1::Priority priority) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token);
        auto stream = v1::Transcription::NewStub(on)->Transcribe(&context);
        v1::TranscribeRequest request;
        request.mutable_begin()->mutable_context()->set_priority(priority);
        request.mutable_begin()->set_model_id(kModel);
        request.mutable_begin()->mutable_options()->set_language("en");
        stream->Write(request);
        for (const auto& chunk : chunks_of(0.5)) {
            request.mutable_chunk()->set_data(chunk);
            stream->Write(request);
        }
        request.mutable_finish();
        stream->Write(request);
        stream->WritesDone();
        v1::TranscribeEvent event;
        while (stream->Read(&event)) {
        }
        return stream->Finish();
    }

    // Waits until the console has shown `text` `times` times or more.
    bool console_shows(std::string_view text, std::size_t times) const {
        return velmarin::testing::wait_until([&] { return lines_with(text).size() >= times; },
                                             std::chrono::seconds(120));
    }
    // What follows `text` on each console line holding it, in order.
    std::vector<std::string> lines_with(std::string_view text) const {
        const auto console = read_file(dir_.path() / "stderr.txt");
        std::vector<std::string> found;
        for (auto at = console.find(text); at != std::string::npos;
             at = console.find(text, at + text.size())) {
            const auto rest = at + text.size();
            found.push_back(console.substr(rest, console.find_first_of(" \n", rest) - rest));
        }
        return found;
    }

    const std::filesystem::path hold_ = dir_.path() / "hold";
};

// A decode of the workstation's holds the lane. A thief with the workstation's token has three
// commits waiting there; once that token has ended, the workstation's next dictation, a take under
// the token it renewed, is decoded before them, commits though they are; they are still answered.
TEST_P(TokenEndOnOneLane, AThiefsQueuedDictationsWaitBehindTheWorkstationsRenewedToken) {
    constexpr std::string_view kGranted = "velmarin_infra::scheduler: lane granted priority=";
    constexpr std::string_view kWaiting = "velmarin_infra::scheduler: waiting for a lane priority=";
    const auto own = channel();
    const auto thief = channel();
    std::string renewed_token;
    // The holder's call, the thief's three, the workstation's next.
    std::vector<std::future<grpc::Status>> calls;
    // Should the test stop early, the decodes are let go before their calls are waited for.
    struct LetGo {
        const std::filesystem::path& hold;
        ~LetGo() { std::filesystem::remove(hold); }
    } const let_go{hold_};

    calls.push_back(std::async(
        std::launch::async, [&] { return dictate(own, workstation_.token, v1::PRIORITY_TAKE); }));
    ASSERT_TRUE(console_shows(kGranted, 1)) << read_file(dir_.path() / "stderr.txt");
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            return dictate(thief, workstation_.token, v1::PRIORITY_COMMIT);
        }));
    }
    ASSERT_TRUE(console_shows(kWaiting, 3)) << read_file(dir_.path() / "stderr.txt");

    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            return list_models(channel(), workstation_.token).error_code() ==
                   grpc::StatusCode::UNAUTHENTICATED;
        },
        kTokenEndsWithin))
        << "the stolen token did not end";
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] { return !(renewed_token = renewed(own)).empty(); }, std::chrono::seconds(10)));
    calls.push_back(std::async(std::launch::async,
                               [&] { return dictate(own, renewed_token, v1::PRIORITY_TAKE); }));
    ASSERT_TRUE(console_shows(kWaiting, 4)) << read_file(dir_.path() / "stderr.txt");
    std::filesystem::remove(hold_);

    for (auto& call : calls) {
        const auto status = call.get();
        EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    }
    EXPECT_EQ(lines_with(kGranted),
              (std::vector<std::string>{"take", "take", "commit", "commit", "commit"}))
        << read_file(dir_.path() / "stderr.txt");
}

INSTANTIATE_TEST_SUITE_P(Practice, TokenEndOnOneLane, ::testing::Values(true));

}  // namespace
}  // namespace velmarin::e2e

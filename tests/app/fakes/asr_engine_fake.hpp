/*
 * Stands in for the speech engine port in single-threaded use: a test sets the public fields,
 * hands the engine to the code under test, then reads back the lists of what was asked. Calls are
 * recorded before their result is chosen, so refused ones appear in the lists too. A decode takes
 * the oldest queued answer and falls back to a computed one when the queue is empty. No field is
 * locked, so set and read them only while no call is running on another thread.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/asr.hpp"

namespace velmarin::app {

// A speech engine that records what it is asked. Unless answers are queued, a decode answers
// `answer_for` the number of samples it was given: one segment over the whole buffer.
class AsrEngineFake final : public AsrEngine {
  public:
    static constexpr std::chrono::nanoseconds decode_time = std::chrono::milliseconds(7);
    static constexpr std::string_view backend_name = "cpu";

    std::string name() const override { return engine_name; }
    EngineCapabilities capabilities() const override { return caps; }
    bool can_run(const domain::ModelFile& model) const override {
        // The engine name doubles as the matching key, so changing `engine_name` also changes
        // which models are accepted.
        return model.engine.text() == engine_name;
    }

    std::expected<void, domain::TranscribeError> make_resident(
        const domain::ModelFile& model) override {
        // Recorded before the error check, so `resident` lists attempts, including refused and
        // repeated ones, not the models that are in place.
        resident.push_back(model);
        if (resident_error) {
            return std::unexpected(*resident_error);
        }
        return {};
    }

    std::expected<domain::Transcript, domain::TranscribeError> transcribe(
        DecodeRequest request) override {
        // The count has to be read before the request is moved into the list; a request without
        // samples counts as 0.
        const std::size_t samples = request.samples ? request.samples->size() : 0;
        requests.push_back(std::move(request));
        // Runs before the queue is looked at, so the callback can itself queue the answer for this
        // very decode.
        if (on_transcribe) {
            on_transcribe();
        }
        if (!answers.empty()) {
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        }
        return answer_for(samples);
    }

    std::vector<LoadFailure> load(const std::vector<domain::LaneTarget>& targets) override {
        loads.push_back(targets);
        return load_failures;
    }

    void unload(const domain::LaneTarget& card) override { unloads.push_back(card); }

    std::optional<RuntimeInfo> devices() const override { return runtime; }
    std::optional<std::string> backend() const override {
        return runtime ? std::optional(runtime->backend) : std::nullopt;
    }

    domain::Transcript answer_for(std::size_t samples) const {
        const std::string text = " " + std::to_string(samples) + " samples";
        // For 16000 samples the single segment and its one token both read " 16000 samples",
        // leading space included, and the end is the audio length of 16000 samples.
        return domain::Transcript{
            .segments = {domain::TranscriptSegment{.text = text,
                                                   .tokens = {{text, 0.5F}},
                                                   .start = std::chrono::nanoseconds::zero(),
                                                   .end = domain::audio_length(samples)}},
            .engine = engine_name,
            .backend = std::string(backend_name),
            .decode_time = decode_time,
        };
    }

    std::string engine_name = "whisper.cpp";
    // As the speech engine of this build: no window, every option honoured.
    EngineCapabilities caps{.window = std::nullopt,
                            .streaming = true,
                            .language = true,
                            .initial_prompt = true,
                            .beam_search = true,
                            .timestamps = true};
    std::optional<domain::TranscribeError> resident_error;
    // Answers for the next decodes, in order.
    std::deque<std::expected<domain::Transcript, domain::TranscribeError>> answers;
    // Called during each decode, after it was recorded.
    std::function<void()> on_transcribe;
    std::vector<LoadFailure> load_failures;
    // Feeds both `devices` and `backend`; computed transcripts name `backend_name` whatever is set
    // here.
    std::optional<RuntimeInfo> runtime;

    std::vector<domain::ModelFile> resident;
    std::vector<DecodeRequest> requests;
    std::vector<std::vector<domain::LaneTarget>> loads;
    std::vector<domain::LaneTarget> unloads;
};

}  // namespace velmarin::app

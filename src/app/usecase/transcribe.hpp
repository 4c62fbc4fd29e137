#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/asr.hpp"
#include "app/port/job_priority.hpp"
#include "app/port/offered_models.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "app/registry.hpp"
#include "app/usecase/dictations_under_way.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"
#include "domain/transcript.hpp"

namespace velmarin::app {

// One complete decode request, as the transcription service hands it over.
struct TranscribeCommand {
    domain::ModelId model;
    // The whole audio, mono, 16 kHz; moved into the decode, never copied.
    std::vector<float> samples;
    domain::TranscriptionOptions options;
    // Stopped when the client goes away or the call ends.
    std::stop_token cancel;
    JobPriority priority = JobPriority::Interactive;
    // Who the dictation is for, as admission shares lanes between workstations.
    std::string party;
    // Until when the token the call came with stands, read again while the job waits; empty for
    // one that never ends.
    TokenStanding token_until;
};

struct TranscribeOutcome {
    domain::Transcript transcript;
    // The options the engine could not honour, in their fixed order.
    std::vector<UnsupportedOption> ignored;
    // How long the job waited for its lane.
    std::chrono::nanoseconds waited{};
};

// Turns one decode request into a transcript: checks the audio's length, finds the offered model
// and its engine, makes the model resident, waits for a lane and decodes on it, telling the
// engine how many dictations share the lane's group. A job asked as a preview is decoded with
// options no dearer than a preview's (preview_options), however long it is. Keeps no state between
// calls but the count of dictations under way; any number of calls may run at once.
class TranscribeUseCase {
  public:
    TranscribeUseCase(std::shared_ptr<OfferedModels> offered,
                      std::shared_ptr<JobAdmission> admission,
                      std::shared_ptr<SchedulerMetrics> metrics,
                      std::shared_ptr<const EngineRegistry> engines,
                      std::chrono::seconds max_audio);

    std::expected<TranscribeOutcome, domain::TranscribeError> transcribe(
        TranscribeCommand command) const;

    // Counts a dictation of the party `party` from its first message on, until the entry is let
    // go, and as arriving until the entry hears it has arrived.
    [[nodiscard]] DictationsUnderWay::Entry dictation_begins(std::string party) const;

  private:
    std::shared_ptr<OfferedModels> offered_;
    std::shared_ptr<JobAdmission> admission_;
    std::shared_ptr<SchedulerMetrics> metrics_;
    std::shared_ptr<const EngineRegistry> engines_;
    // Whole seconds: the limit is given in seconds, with no fraction.
    std::chrono::seconds max_audio_;
    DictationsUnderWay under_way_;
};

}  // namespace velmarin::app

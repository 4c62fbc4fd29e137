#include "app/usecase/transcribe.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "app/usecase/preview_options.hpp"
#include "domain/log.hpp"
#include "domain/text_forms.hpp"

namespace velmarin::app {

namespace {

using domain::TranscribeError;
using Samples = std::shared_ptr<const std::vector<float>>;

constexpr double samples_per_second = 16'000.0;

// What every decode of one call shares.
struct Decode {
    AsrEngine& engine;
    std::shared_ptr<const domain::ModelFile> model;
    const domain::LaneTarget& target;
    const domain::TranscriptionOptions& options;
    std::stop_token cancel;
    std::uint32_t sharing;
    std::uint32_t lanes;
    AwaitArrivals others_arriving;
};

std::expected<domain::Transcript, TranscribeError> decode(const Decode& job, Samples samples) {
    return job.engine.transcribe(DecodeRequest{.model = job.model,
                                               .target = job.target,
                                               .samples = std::move(samples),
                                               .options = job.options,
                                               .cancel = job.cancel,
                                               .sharing = job.sharing,
                                               .lanes = job.lanes,
                                               .others_arriving = job.others_arriving});
}

// The lanes of the granted lane's group, at least 1.
std::uint32_t lanes_of(const SchedulerLoad& load, const domain::LaneTarget& target) {
    for (const auto& card : load.cards) {
        if (card.target == target) {
            return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                card.lanes, 1, std::numeric_limits<std::uint32_t>::max()));
        }
    }
    return 1;
}

// The dictations under way, at least this one, at most the lanes of the granted lane's group:
// the others wait for a lane and share nothing with this decode.
std::uint32_t sharing_of(std::uint32_t lanes, std::uint32_t under_way) {
    return std::clamp(under_way, 1U, lanes);
}

double as_seconds(std::chrono::nanoseconds duration) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(duration);
    return static_cast<double>(whole.count()) +
           static_cast<double>((duration - whole).count()) / 1e9;
}

// Truncates towards zero; negative gives 0 and anything past the range the largest count.
std::uint64_t window_samples(double window_seconds) {
    const double samples = window_seconds * samples_per_second;
    if (!(samples > 0.0)) {
        return 0;
    }
    if (samples >= 18'446'744'073'709'551'616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(samples);
}

// Each window is decoded on its own and its segments are moved to where the window starts in the
// whole audio. A failing window throws away what the windows before it gave.
std::expected<domain::Transcript, TranscribeError> decode_in_windows(
    const Decode& job, const std::vector<float>& samples, std::chrono::nanoseconds window) {
    const double seconds = as_seconds(window);
    // An engine's window is at least one sample; a shorter one still has to make progress.
    const std::uint64_t size = std::max<std::uint64_t>(window_samples(seconds), 1);

    domain::Transcript whole{.segments = {},
                             .engine = job.engine.name(),
                             .backend = {},
                             .decode_time = std::chrono::nanoseconds::zero()};
    std::uint64_t number = 0;
    for (std::uint64_t first = 0; first < samples.size(); first += size, ++number) {
        if (job.cancel.stop_requested()) {
            return std::unexpected(TranscribeError::cancelled());
        }
        const auto offset = std::chrono::round<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds * static_cast<double>(number)));
        const std::uint64_t last = std::min<std::uint64_t>(samples.size(), first + size);
        auto part = decode(job, std::make_shared<const std::vector<float>>(
                                    samples.begin() + static_cast<std::ptrdiff_t>(first),
                                    samples.begin() + static_cast<std::ptrdiff_t>(last)));
        if (!part) {
            return std::unexpected(std::move(part).error());
        }
        whole.engine = std::move(part->engine);
        whole.backend = std::move(part->backend);
        whole.decode_time += part->decode_time;
        domain::offset_segments(std::move(part->segments), offset, whole.segments);
    }
    return whole;
}

TranscribeError refused(domain::AdmissionError refusal) {
    if (refusal.kind == domain::AdmissionError::Kind::Cancelled) {
        return TranscribeError::cancelled();
    }
    return TranscribeError::not_admitted(std::move(refusal));
}

}  // namespace

TranscribeUseCase::TranscribeUseCase(std::shared_ptr<OfferedModels> offered,
                                     std::shared_ptr<JobAdmission> admission,
                                     std::shared_ptr<SchedulerMetrics> metrics,
                                     std::shared_ptr<const EngineRegistry> engines,
                                     std::chrono::seconds max_audio)
    : offered_(std::move(offered)),
      admission_(std::move(admission)),
      metrics_(std::move(metrics)),
      engines_(std::move(engines)),
      max_audio_(max_audio) {}

std::expected<TranscribeOutcome, TranscribeError> TranscribeUseCase::transcribe(
    TranscribeCommand command) const {
    const auto length = domain::audio_length(command.samples.size());
    if (length > max_audio_) {
        return std::unexpected(TranscribeError::too_long(length, max_audio_));
    }

    auto found = offered_->find(command.model);
    if (!found) {
        return std::unexpected(std::move(found).error());
    }
    const auto model = std::make_shared<const domain::ModelFile>(*std::move(found));

    auto engine = engines_->engine_for(*model);
    if (!engine) {
        return std::unexpected(std::move(engine).error());
    }
    // Before admission: a job that is then refused has still loaded its model for the next one.
    if (auto resident = (*engine)->make_resident(*model); !resident) {
        return std::unexpected(std::move(resident).error());
    }

    auto admitted =
        admission_->admit(AdmissionRequest{.audio = domain::audio_length(command.samples.size()),
                                           .deadline = std::nullopt,
                                           .cancel = command.cancel,
                                           .priority = command.priority,
                                           .party = command.party,
                                           .token_until = std::move(command.token_until)});
    if (!admitted) {
        return std::unexpected(refused(std::move(admitted).error()));
    }
    // Given back on every path out: released below after success, destroyed on any other.
    Permit lane = *std::move(admitted);

    const auto waited = lane.waited();
    const domain::LaneTarget target = lane.target();
    const auto capabilities = (*engine)->capabilities();
    auto ignored = unsupported_options(capabilities, command.options);
    const auto started = std::chrono::steady_clock::now();

    // Asked as a preview, decoded as one, whichever priority it waited at.
    const auto options = command.priority == JobPriority::Interactive
                             ? preview_options(command.options)
                             : command.options;
    const std::uint32_t lanes = lanes_of(admission_->load(), target);
    const Decode job{.engine = **engine,
                     .model = model,
                     .target = target,
                     .options = options,
                     .cancel = command.cancel,
                     .sharing = sharing_of(lanes, under_way_.count()),
                     .lanes = lanes,
                     .others_arriving = [under_way = under_way_, party = std::move(command.party)](
                                            std::chrono::milliseconds limit) {
                         return under_way.wait_for_arrivals(party, limit);
                     }};
    auto transcript =
        capabilities.window
            ? decode_in_windows(job, command.samples, *capabilities.window)
            : decode(job, std::make_shared<const std::vector<float>>(std::move(command.samples)));
    if (!transcript) {
        return std::unexpected(std::move(transcript).error());
    }

    const auto took = std::chrono::steady_clock::now() - started;
    // Where a slow dictation lost its time: waiting for a lane, or decoding on it.
    domain::log::debug("velmarin_app::transcribe", "decode finished",
                       {{"priority", std::string(to_string(lane.priority()))},
                        {"audio", domain::duration_debug(length)},
                        {"waited", domain::duration_debug(waited)},
                        {"decoded_in", domain::duration_debug(took)}});
    // At the priority the job was scheduled at, as admission counted it.
    metrics_->finished(lane.priority(), length, took);
    lane.release();
    return TranscribeOutcome{
        .transcript = *std::move(transcript), .ignored = std::move(ignored), .waited = waited};
}

DictationsUnderWay::Entry TranscribeUseCase::dictation_begins(std::string party) const {
    return under_way_.enter(std::move(party));
}

}  // namespace velmarin::app

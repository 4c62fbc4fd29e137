#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cards.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"
#include "domain/transcript.hpp"

namespace velmarin::app {

// What an engine honours of a decode's options.
struct EngineCapabilities {
    // The engine decodes at most this much audio at once and a longer buffer in windows of this
    // length; absent when it takes any length.
    std::optional<std::chrono::nanoseconds> window;
    bool streaming = false;  // delivers partial results while it decodes; no option depends on it
    bool language = false;   // honours a forced language
    bool initial_prompt = false;
    bool beam_search = false;  // honours a beam width above 1
    bool timestamps = false;

    friend bool operator==(const EngineCapabilities&, const EngineCapabilities&) = default;
};

// The runtime an engine loaded: its backend ("cuda", "vulkan", "cpu", ...) and its devices in the
// runtime's order.
struct RuntimeInfo {
    std::string backend;
    std::vector<domain::DeviceInfo> devices;

    friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};

// Waits until none of the server's other dictations is still arriving (its audio still being
// received), at most the time given; says whether any was.
using AwaitArrivals = std::function<bool(std::chrono::milliseconds)>;

// One decode, handed to the engine.
struct DecodeRequest {
    std::shared_ptr<const domain::ModelFile> model;
    domain::LaneTarget target;                          // the lane granted
    std::shared_ptr<const std::vector<float>> samples;  // 16 kHz mono
    domain::TranscriptionOptions options;
    std::stop_token cancel;
    // The dictations that share the granted lane's lane group now, this one included: as many as
    // are under way, at most the group's lanes.
    std::uint32_t sharing = 1;
    // The lanes of that group: how many decodes its target may run at once.
    std::uint32_t lanes = 1;
    // The dictations sent with this one whose audio still arrives; none when unset.
    AwaitArrivals others_arriving;
};

// A lane target on which a model did not load.
struct LoadFailure {
    domain::LaneTarget target;
    domain::TranscribeError error;
};

// A speech-to-text engine. Shared by every caller; safe to call from any thread at once.
class AsrEngine {
  public:
    virtual ~AsrEngine() = default;

    virtual std::string name() const = 0;
    virtual EngineCapabilities capabilities() const = 0;
    // True when the file's engine is this engine's name.
    virtual bool can_run(const domain::ModelFile& model) const = 0;
    // Loads the model on every lane target the engine serves.
    virtual std::expected<void, domain::TranscribeError> make_resident(
        const domain::ModelFile& model) = 0;
    virtual std::expected<domain::Transcript, domain::TranscribeError> transcribe(
        DecodeRequest request) = 0;
    // Serves these targets from now on: every resident model is made resident on each of them;
    // the targets on which that failed are answered with their error.
    virtual std::vector<LoadFailure> load(const std::vector<domain::LaneTarget>& targets) = 0;
    // Drops every model resident on that card.
    virtual void unload(const domain::LaneTarget& card) = 0;
    // Nothing when the engine has no runtime to report.
    virtual std::optional<RuntimeInfo> devices() const = 0;
    virtual std::optional<std::string> backend() const = 0;
};

// A decode option an engine cannot honour; the decode goes ahead without it.
enum class UnsupportedOption { Language, InitialPrompt, BeamSearch, Timestamps };

std::string_view to_string(UnsupportedOption option);

// The options of a decode that an engine with these capabilities would ignore, in the order of
// the enumeration.
std::vector<UnsupportedOption> unsupported_options(const EngineCapabilities& capabilities,
                                                   const domain::TranscriptionOptions& options);

}  // namespace velmarin::app

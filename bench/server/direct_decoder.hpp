#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "asr_whisper/residency.hpp"
#include "domain/transcript.hpp"

namespace velmarin::bench {

// The bare runtime as its own example server runs it: a model opened straight on the runtime, in
// this process, with the graphics choice the sidecar's engine takes by default, and working
// states kept across decodes (one per decode running at once, made before any is timed), each
// decode calling the runtime with the parameters the server's engine gives it for a Begin with
// only a language. The thread count is the caller's: on the processor the server's engine takes
// each decode's from its thread budget, which this class does not model.
class DirectDecoder {
  public:
    struct Decoded {
        std::string text;                       // the segments' texts joined
        std::chrono::nanoseconds runtime_call;  // the runtime's whole-audio call alone
    };

    // The beam 0 keeps the server's default; the runtime is the build setup lays out in the
    // cache unless another build directory is given.
    explicit DirectDecoder(const std::filesystem::path& model, std::uint32_t beam = 0,
                           const std::filesystem::path& build = {});
    ~DirectDecoder();
    DirectDecoder(const DirectDecoder&) = delete;
    DirectDecoder& operator=(const DirectDecoder&) = delete;

    // Nothing when the decode was cancelled. Throws when it fails. Threads 0: threads().
    std::optional<Decoded> decode(const std::vector<float>& samples,
                                  const std::stop_token& cancel = {},
                                  std::uint32_t threads = 0) const;

    // Makes working states until `count` are kept, so that that many decodes at once each find
    // one without making it.
    void keep_states(std::size_t count) const;

    // A quarter of the processors: the engine's count for a decode on a graphics card, and every
    // decode's fixed share before the thread budget.
    std::uint32_t threads() const { return settings_.threads_per_lane; }

  private:
    asr::EngineSettings settings_ = asr::EngineSettings::defaults();
    std::shared_ptr<asr::WhisperEngine> engine_;
    std::optional<asr::ResidentModel> model_;
    domain::TranscriptionOptions options_;
    asr::DecodeTexts texts_;
    mutable std::mutex mutex_;
    mutable std::vector<asr::abi::State*> states_;  // waiting for a decode
};

}  // namespace velmarin::bench

#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "asr_whisper/engine.hpp"
#include "asr_whisper/residency.hpp"
#include "domain/transcript.hpp"

namespace velmarin::bench {

// A model opened straight on the speech runtime, in this process, with the graphics choice the
// sidecar's engine takes by default and the options a Begin with only a language gives: the
// decode without the server around it. The thread count is the caller's: on the processor the
// server's engine takes each decode's from its thread budget, which this class does not model.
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

    // Nothing when the decode was cancelled. Throws when it fails. Threads 0: threads().
    std::optional<Decoded> decode(const std::vector<float>& samples,
                                  const std::stop_token& cancel = {},
                                  std::uint32_t threads = 0) const;

    // A quarter of the processors: the engine's count for a decode on a graphics card, and every
    // decode's fixed share before the thread budget.
    std::uint32_t threads() const { return settings_.threads_per_lane; }

  private:
    asr::EngineSettings settings_ = asr::EngineSettings::defaults();
    std::shared_ptr<asr::WhisperEngine> engine_;
    std::optional<asr::ResidentModel> model_;
    domain::TranscriptionOptions options_;
};

}  // namespace velmarin::bench

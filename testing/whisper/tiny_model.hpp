#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmarin::testing {

// The size of a random-weight whisper model: the defaults give the smallest model the runtime
// accepts (about 3.7 MB); more layers or a wider state make decodes slower, for benchmarks.
struct TinyWhisperShape {
    int layers = 1;  // encoder and decoder blocks each
    int state = 32;  // width of every embedding
    int heads = 2;   // attention heads; must divide the state
    std::uint32_t seed = 1;
    // The decoder says one fixed sentence, each token near-certain, whatever the audio: a
    // timestamp at 0, the words of kSureWords, a timestamp at 30 s. Its decodes then do the same
    // work every time (the runtime's temperature fallback, which a random decoder's unsure tokens
    // set off, never runs), as a real model does on clear speech. The encoder stays random.
    bool sure_text = false;
};

// What a sure-text model transcribes any audio to.
inline constexpr const char* kSureText =
    " the patient reports pain since Monday the patient reports pain since Monday"
    " the patient reports pain since Monday the patient reports pain since Monday";

// Writes a whisper model in the runtime's legacy ggml format. Its weights are random, so it
// decodes nonsense, but through every code path of the runtime. Throws on a write failure.
void write_tiny_whisper_model(const std::filesystem::path& path, const TinyWhisperShape& shape);

// Mono 16 kHz samples that are not silence: a few drifting tones with a little noise.
std::vector<float> generate_audio(double seconds, std::uint32_t seed = 7);

}  // namespace velmarin::testing

// whisper_thread_results [layers] [width] [heads] [seconds] [--sure]
// Decodes the same audio on one opened model at 1, 2, 4 and 8 threads (greedy, English, the
// server's other defaults) and prints whether every count gave the same token ids and
// probabilities. The server gives a decode the processors that are free when it starts, so a
// recording must not be transcribed differently depending on how busy the machine was.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "tiny_model.hpp"

namespace {

using namespace velmarin;

// A set but empty VELMARIN_CACHE still counts as set: the path is then empty, and the runtime
// directory built on it in main is relative to the working directory.
std::filesystem::path cache() {
    const char* env = std::getenv("VELMARIN_CACHE");
    return env != nullptr ? env : VELMARIN_DEFAULT_CACHE;
}

struct Token {
    int id = 0;
    float p = 0;
    // Compares the probabilities with plain float equality and no tolerance, so a difference in
    // the last bit counts as a different result. A NaN probability makes a token unequal even to
    // itself.
    bool operator==(const Token&) const = default;
};

// Only the tokens and the text decide whether two runs agree; the hint and the time are just
// printed, since the time is expected to vary.
struct Result {
    std::vector<Token> tokens;
    std::string text;
    int fallbacks_hint = 0;  // tokens with a probability below one half
    double ms = 0;
};

// Every call decodes on a state of its own, made here and freed before returning, while the
// model's context is shared by all the calls. Nothing but the thread count differs between the
// calls main makes.
Result run(const asr::ResidentModel& model, const std::vector<float>& samples,
           const domain::TranscriptionOptions& options, std::uint32_t threads) {
    const auto& f = model.runtime()->functions();
    asr::abi::State* state = f.init_state(model.context());
    // The defaults come back by pointer and must be given back to the runtime, so they are copied
    // into a local first and freed at once.
    asr::abi::FullParams* defaults = f.full_default_params_by_ref(asr::strategy_for(options));
    asr::abi::FullParams params = *defaults;
    f.free_params(defaults);
    const auto texts = asr::decode_texts(options);
    // A default-constructed token has no stop source, so it never asks for a stop. It and the
    // texts are locals of this function and so outlive the decode that runs with the parameters
    // filled from them.
    const std::stop_token cancel;
    asr::fill_decode_params(params, options, *texts, threads, &cancel);
    // The clock starts after the state and parameters are ready and is read before the tokens are
    // collected, so the time covers the decode alone.
    const auto started = std::chrono::steady_clock::now();
    if (f.full_with_state(model.context(), state, params, samples.data(),
                          static_cast<int>(samples.size())) != 0) {
        std::cerr << "the decode failed\n";
        std::exit(1);
    }
    Result result;
    result.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    for (int i = 0; i < f.full_n_segments_from_state(state); ++i) {
        const char* text = f.full_get_segment_text_from_state(state, i);
        // Appending a null pointer to a std::string is undefined, so a segment without text adds
        // nothing.
        result.text += text != nullptr ? text : "";
        for (int j = 0; j < f.full_n_tokens_from_state(state, i); ++j) {
            const Token token{f.full_get_token_id_from_state(state, i, j),
                              f.full_get_token_p_from_state(state, i, j)};
            result.fallbacks_hint += token.p < 0.5F ? 1 : 0;
            result.tokens.push_back(token);
        }
    }
    f.free_state(state);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    testing::TinyWhisperShape shape{.layers = 6, .state = 512, .heads = 8, .seed = 1};
    double seconds = 10.0;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> numbers;
    for (const auto& arg : args) {
        if (arg == "--sure") {
            shape.sure_text = true;
        } else {
            // The flag may stand anywhere because it takes no position: "4 --sure 256" gives 4
            // layers and width 256, and leaves 8 heads and 10 seconds.
            numbers.push_back(arg);
        }
    }
    if (!numbers.empty())
        shape.layers = std::atoi(numbers[0].c_str());
    if (numbers.size() > 1)
        shape.state = std::atoi(numbers[1].c_str());
    if (numbers.size() > 2)
        shape.heads = std::atoi(numbers[2].c_str());
    if (numbers.size() > 3)
        seconds = std::atof(numbers[3].c_str());

    const auto dir = std::filesystem::temp_directory_path() / "velmarin-thread-results";
    std::filesystem::create_directories(dir);
    domain::ModelFile file;
    file.id = domain::ModelId("check");
    file.engine = domain::EngineId(std::string(domain::kWhisperEngine));
    file.path = dir / "ggml-check.bin";
    testing::write_tiny_whisper_model(file.path, shape);

    asr::EngineSettings settings = asr::EngineSettings::defaults();
    settings.native_dir = cache() / "native" / "cpu" / "whisper";
    auto loaded = asr::load_runtime(settings);
    if (!loaded) {
        std::cerr << to_string(loaded.error()) << "\n";
        return 1;
    }
    const auto& runtime = (*loaded)->runtime();
    const asr::ResidentModel model(runtime, *asr::open_model_context(*runtime, file.path, false, 0),
                                   file);
    domain::TranscriptionOptions options;
    options.language = "en";
    options.beam_size = 1;
    // Generated once, so all the runs decode the very same samples.
    const auto samples = testing::generate_audio(seconds);

    std::cout << "model: " << shape.layers << " layers of width " << shape.state
              << (shape.sure_text ? ", sure text" : ", random text") << "; audio " << seconds
              << " s\n";
    // The loop starts at 1 thread again, so its first line compares two runs at the same count. A
    // difference there means the decode does not repeat itself, whatever the thread count.
    const Result reference = run(model, samples, options, 1);
    bool same = true;
    for (const std::uint32_t threads : {1U, 2U, 4U, 8U}) {
        const Result r = run(model, samples, options, threads);
        const bool equal = r.tokens == reference.tokens && r.text == reference.text;
        // One mismatch keeps this false to the end, but the loop goes on so that every count is
        // reported.
        same = same && equal;
        std::cout << threads << " thread(s): " << r.tokens.size() << " tokens, " << r.fallbacks_hint
                  << " below p 0.5, " << r.ms << " ms, "
                  << (equal ? "same ids and probabilities as 1 thread" : "DIFFERENT") << "\n";
    }
    std::cout << "text: " << reference.text.substr(0, 120) << "\n"
              << (same ? "the thread count does not change the result\n"
                       : "the thread count CHANGES the result\n");
    std::filesystem::remove_all(dir);
    // Status 3 means the results differed, which a caller can tell from the 1 of a runtime that
    // did not load or a decode that failed.
    return same ? 0 : 3;
}

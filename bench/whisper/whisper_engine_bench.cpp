// whisper_engine_bench [runs] [layers] [seconds] [width]
// Decodes the same audio through the engine (its lane thread, its state per decode) and through
// the runtime directly from this one thread, alternating, and prints the median of each and
// their ratio: what the engine adds to a decode.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <vector>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "tiny_model.hpp"

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::filesystem::path cache() {
    const char* env = std::getenv("VELMARIN_CACHE");
    return env != nullptr ? env : VELMARIN_DEFAULT_CACHE;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 4;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
    const int width = argc > 4 ? std::atoi(argv[4]) : 128;

    const auto dir = std::filesystem::temp_directory_path() / "velmarin-whisper-bench";
    std::filesystem::create_directories(dir);
    auto model = std::make_shared<domain::ModelFile>();
    model->id = domain::ModelId("bench");
    model->engine = domain::EngineId(std::string(domain::kWhisperEngine));
    model->path = dir / "ggml-bench.bin";
    testing::write_tiny_whisper_model(model->path, {layers, width, 4, 1});

    asr::EngineSettings settings = asr::EngineSettings::defaults();
    settings.native_dir = cache() / "native" / "cpu" / "whisper";
    settings.threads_per_lane = 2;
    auto loaded = asr::load_runtime(settings);
    if (!loaded) {
        std::cerr << to_string(loaded.error()) << "\n";
        return 1;
    }
    auto& engine = **loaded;
    if (!engine.make_resident(*model)) {
        std::cerr << "the model did not load\n";
        return 1;
    }

    domain::TranscriptionOptions options;
    options.language = "en";
    options.beam_size = 1;
    const auto samples =
        std::make_shared<const std::vector<float>>(testing::generate_audio(seconds));

    const auto& runtime = engine.runtime();
    const asr::ResidentModel direct(
        runtime, *asr::open_model_context(*runtime, model->path, true, 0), *model);

    const auto through_engine = [&] {
        const auto started = Clock::now();
        auto result = engine.transcribe(
            {model, domain::LaneTarget::default_target(), samples, options, std::stop_token()});
        if (!result) {
            std::cerr << to_string(result.error()) << "\n";
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    const auto through_runtime = [&] {
        const auto started = Clock::now();
        auto result = asr::decode(direct, *samples, options, settings.threads_per_lane, {});
        if (!result) {
            std::cerr << to_string(result.error()) << "\n";
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };

    through_engine();
    through_runtime();
    std::vector<double> engine_ms;
    std::vector<double> runtime_ms;
    // Each goes first every other round, so that neither gains from its place in the round.
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            engine_ms.push_back(through_engine());
            runtime_ms.push_back(through_runtime());
        } else {
            runtime_ms.push_back(through_runtime());
            engine_ms.push_back(through_engine());
        }
    }
    const double e = median_ms(engine_ms);
    const double r = median_ms(runtime_ms);
    std::cout << "model: " << layers << " layers of width " << width << ", audio: " << seconds
              << " s, runs: " << runs << "\nengine median:  " << e << " ms\nruntime median: " << r
              << " ms\nratio engine/runtime: " << e / r << "\n";
    std::filesystem::remove_all(dir);
    return 0;
}

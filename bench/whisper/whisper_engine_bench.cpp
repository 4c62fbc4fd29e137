// whisper_engine_bench [runs] [layers] [seconds] [width]
// Decodes the same audio through the engine (its lane thread, its thread budget, its state per
// decode) and through the runtime directly from this one thread, alternating, on the same number
// of threads, and prints the median of each and their ratio: what the engine adds to a decode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "domain/log.hpp"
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

// Keeps the threads the engine's thread budget gave its last decode, from the engine's own
// "decode started" line; every other line at INFO or above goes to standard error.
class DecodeThreads : public domain::log::Sink {
  public:
    static constexpr std::string_view kEngine = "velmarin_asr_whisper::engine";

    bool enabled(domain::log::Level level, std::string_view target) override {
        return level <= domain::log::Level::Info ||
               (level == domain::log::Level::Debug && target == kEngine);
    }

    void write(domain::log::Level level, std::string_view target, std::string_view message,
               std::span<const domain::log::Field> fields) override {
        if (target == kEngine && message == "decode started") {
            for (const auto& field : fields) {
                if (field.name == "threads") {
                    last_.store(static_cast<std::uint32_t>(std::stoul(field.value)));
                }
            }
            return;
        }
        if (level <= domain::log::Level::Info) {
            std::cerr << domain::log::level_name(level) << " " << target << ": " << message << "\n";
        }
    }

    // The threads of the last decode the engine started; 0 before the first.
    std::uint32_t last() const { return last_.load(); }

  private:
    std::atomic<std::uint32_t> last_{0};
};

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

    // On the processor the engine takes each decode's threads from its thread budget: as many as
    // the processors the machine's load leaves idle, at most its limit per decode. The direct
    // decode of each pair runs at the count the engine's decode just had.
    const auto threads = std::make_shared<DecodeThreads>();
    domain::log::set_sink(threads);
    asr::EngineSettings settings = asr::EngineSettings::defaults();
    settings.native_dir = cache() / "native" / "cpu" / "whisper";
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
    const auto through_runtime = [&](std::uint32_t count) {
        const auto started = Clock::now();
        auto result = asr::decode(direct, *samples, options, count, 1, {});
        if (!result) {
            std::cerr << to_string(result.error()) << "\n";
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };

    // The threads of the engine's last decode, which the engine says only once it has taken them.
    const auto engine_threads = [&] {
        const std::uint32_t count = threads->last();
        if (count == 0) {
            std::cerr << "the engine did not say how many threads its decode had\n";
            std::exit(1);
        }
        return count;
    };

    through_engine();
    through_runtime(engine_threads());
    std::vector<double> engine_ms;
    std::vector<double> runtime_ms;
    std::map<std::uint32_t, int> threads_seen;
    int differed = 0;  // pairs where the engine took another count than the runtime had
    // Each goes first every other round, so that neither gains from its place in the round. Going
    // first, the runtime decodes at the count of the engine's decode before; the pairs where the
    // engine then took another one are counted.
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            engine_ms.push_back(through_engine());
            runtime_ms.push_back(through_runtime(engine_threads()));
            ++threads_seen[engine_threads()];
        } else {
            const std::uint32_t before = engine_threads();
            runtime_ms.push_back(through_runtime(before));
            engine_ms.push_back(through_engine());
            ++threads_seen[engine_threads()];
            differed += engine_threads() != before ? 1 : 0;
        }
    }
    const double e = median_ms(engine_ms);
    const double r = median_ms(runtime_ms);
    std::cout << "model: " << layers << " layers of width " << width << ", audio: " << seconds
              << " s, runs: " << runs << ", processors: " << settings.processors
              << "\nthreads of the engine's decodes (its thread budget; the runtime's decode of "
                 "each pair had the same count but in the pairs counted below):";
    for (auto it = threads_seen.rbegin(); it != threads_seen.rend(); ++it) {
        std::cout << " " << it->first << " in " << it->second
                  << (it->second == 1 ? " run" : " runs")
                  << (std::next(it) == threads_seen.rend() ? "" : ",");
    }
    std::cout << "\npairs whose counts differed (the machine's load changed between them): "
              << differed << " of " << runs << "\nengine median:  " << e
              << " ms\nruntime median: " << r << " ms\nratio engine/runtime: " << e / r << "\n";
    domain::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
    return 0;
}

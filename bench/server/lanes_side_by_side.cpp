/*
 * Times batches of the same clip sent at once to a sidecar, to show how the wall time grows with
 * the number of streams. The section writes one model and clip, then measures two sidecars one
 * after the other, the first without a lane setting and the second with the configured count. Each
 * is warmed by one untimed batch before the medians are taken.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "app/card_planner.hpp"
#include "asr_whisper/engine.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

using Clock = std::chrono::steady_clock;

// The clock starts before the first task is launched and stops after the last answer, so the
// result is the wall time of the whole batch, not a mean per stream. The tasks borrow the
// arguments by reference, which holds because every future is waited for before this returns.
double batch_ms(const SidecarClient& sidecar, const std::string& model, const std::string& pcm,
                int streams, std::uint32_t beam) {
    const auto started = Clock::now();
    std::vector<std::future<Streamed>> calls;
    for (int i = 0; i < streams; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&] { return sidecar.transcribe(model, pcm, {}, beam); }));
    }
    for (auto& call : calls) {
        const auto streamed = call.get();
        if (!streamed.status.ok()) {
            throw std::runtime_error("a stream was refused: " + streamed.status.error_message());
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

namespace {

void one_server(const std::filesystem::path& models, const std::string& pcm,
                const BenchSettings& settings, std::optional<std::uint64_t> lanes) {
    std::vector<std::string> extra;
    if (lanes) {
        extra = {"--lanes", std::to_string(*lanes)};
    }
    const SidecarClient sidecar(models, extra);
    batch_ms(sidecar, "steady", pcm, 1);  // makes the model resident
    // A third of the configured runs, but at least one: 10 gives 3, and 2 gives 1 where the
    // division alone would give 0 and leave no times for the median.
    const int runs = std::max(1, settings.runs / 3);
    std::cout << std::fixed << std::setprecision(1) << "lanes "
              << (lanes ? std::to_string(*lanes)
                        : std::to_string(app::kDefaultLanes) + " (the default without --lanes)")
              << ", median of " << runs << " batches:\n";
    // Stays 0 until a batch of one stream has been timed, so batch sizes listed before 1 print no
    // ratio. With 200 ms alone, a batch taking 500 ms prints 2.50x.
    double alone = 0.0;
    for (const int streams : settings.batches) {
        std::vector<double> walls;
        for (int i = 0; i < runs; ++i) {
            walls.push_back(batch_ms(sidecar, "steady", pcm, streams));
        }
        const double wall = median(walls);
        if (streams == 1) {
            alone = wall;
        }
        std::cout << "  " << streams << " stream(s) at once: " << wall << " ms";
        if (alone > 0.0) {
            std::cout << std::setprecision(2) << " (" << wall / alone << "x one stream)"
                      << std::setprecision(1);
        }
        std::cout << "\n";
    }
}

}  // namespace

void lanes_side_by_side(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    write_model(models, "steady", kSteadyShape);
    const auto pcm = pcm16(settings.seconds);
    std::cout << "== lanes: streams of a " << settings.seconds
              << " s clip sent at once against one stream, "
              << asr::available_processors().value_or(0) << " processors\n";
    one_server(models, pcm, settings, std::nullopt);
    one_server(models, pcm, settings, settings.lanes);
    std::cout << "\n";
}

}  // namespace velmarin::bench

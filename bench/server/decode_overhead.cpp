#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "direct_decoder.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point started) {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

void decode_overhead(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "steady", kSteadyShape);
    const auto pcm = pcm16(settings.seconds);
    const auto samples = pcm16_samples(pcm);

    const SidecarClient sidecar(models, {});
    const DirectDecoder direct(path);

    const auto through_server = [&] {
        const auto streamed = sidecar.transcribe("steady", pcm);
        if (!streamed.status.ok()) {
            throw std::runtime_error("the sidecar refused the clip: " +
                                     streamed.status.error_message());
        }
        return streamed;
    };
    // Warm-ups: the first call makes the model resident in the server.
    const auto served_text = through_server().text;
    const auto direct_text = direct.decode(samples)->text;

    std::vector<double> server_ms;
    std::vector<double> direct_ms;
    // Each run against its neighbour: a ratio that holds while the machine's speed drifts.
    std::vector<double> pair_ratios;
    // What each side spends beyond the runtime's whole-audio call, timed within the same run, so
    // the decode's own spread (several per cent) drops out of the difference.
    std::vector<double> server_around_ms;
    std::vector<double> direct_around_ms;
    for (int i = 0; i < settings.runs; ++i) {
        const auto streamed = through_server();
        server_ms.push_back(streamed.wall.count());
        server_around_ms.push_back(
            server_ms.back() -
            std::chrono::duration<double, std::milli>(streamed.runtime_call).count());
        const auto started = Clock::now();
        const auto decoded = direct.decode(samples);
        direct_ms.push_back(milliseconds_since(started));
        direct_around_ms.push_back(
            direct_ms.back() -
            std::chrono::duration<double, std::milli>(decoded->runtime_call).count());
        pair_ratios.push_back(server_ms.back() / direct_ms.back());
    }
    const double s = median(server_ms);
    const double d = median(direct_ms);
    const auto [s_min, s_max] = std::minmax_element(server_ms.begin(), server_ms.end());
    const auto [d_min, d_max] = std::minmax_element(direct_ms.begin(), direct_ms.end());
    std::cout << std::fixed << std::setprecision(1) << "== decode: one clip through the sidecar "
              << "and straight through the runtime, alternating\n"
              << "model " << kSteadyShape.layers << " layers x " << kSteadyShape.state << ", clip "
              << settings.seconds << " s (" << pcm.size() / 3200 << " chunks of 100 ms), "
              << direct.threads() << " threads, " << settings.runs << " runs each\n"
              << "through the sidecar: median " << s << " ms (min " << *s_min << ", max " << *s_max
              << ")\n"
              << "direct:              median " << d << " ms (min " << *d_min << ", max " << *d_max
              << ")\n"
              << "the server adds:     " << s - d << " ms, ratio " << std::setprecision(4) << s / d
              << ", median of the pairs' ratios " << median(pair_ratios) << std::setprecision(1)
              << " (allowance: the larger of 5 ms and 2% = " << std::max(5.0, 0.02 * d) << " ms)\n"
              << "beyond the runtime's call (the server's figure is to the whole ms): sidecar "
              << median(server_around_ms) << " ms, direct " << median(direct_around_ms)
              << " ms, so the server adds " << median(server_around_ms) - median(direct_around_ms)
              << " ms\n"
              << "same text both ways: " << (served_text == direct_text ? "yes" : "NO") << "\n\n";
}

}  // namespace velmarin::bench

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "asr_whisper/engine.hpp"
#include "direct_decoder.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The threads of the sidecar's `nth` decode (from 1), read from its log. The log is written by
// a thread of its own, so the line may come a moment after the result: waited for, with a limit.
std::uint32_t server_threads(const SidecarClient& sidecar, std::size_t nth) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto counts = decode_threads(sidecar.log());
        if (counts.size() >= nth) {
            return counts[nth - 1];
        }
        if (Clock::now() > limit) {
            throw std::runtime_error("the sidecar's log has " + std::to_string(counts.size()) +
                                     " \"decode started\" lines, not " + std::to_string(nth) +
                                     ": its thread count is unknown");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// "8 threads in 14 runs, 6 in 1 run".
std::string thread_counts_text(const std::map<std::uint32_t, int>& seen) {
    std::string text;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (text.empty()) {
            text = std::to_string(it->first) + (it->first == 1 ? " thread in " : " threads in ");
        } else {
            text += ", " + std::to_string(it->first) + " in ";
        }
        text += std::to_string(it->second) + (it->second == 1 ? " run" : " runs");
    }
    return text;
}

}  // namespace

void decode_overhead(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "steady", kSteadyShape);
    const auto pcm = pcm16(settings.seconds);
    const auto samples = pcm16_samples(pcm);

    const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
    const DirectDecoder direct(path);

    const auto through_server = [&] {
        const auto streamed = sidecar.transcribe("steady", pcm);
        if (!streamed.status.ok()) {
            throw std::runtime_error("the sidecar refused the clip: " +
                                     streamed.status.error_message());
        }
        return streamed;
    };
    // The server's engine takes each decode's threads from its thread budget (as many as the
    // processors that the machine's load leaves idle, at most its limit per decode); the direct
    // decode of each pair runs at the count the server's decode just had, so both sides do the
    // same work on the same number of threads.
    std::size_t served = 0;
    // Warm-ups: the first call makes the model resident in the server.
    const auto served_text = through_server().text;
    const auto direct_text = direct.decode(samples, {}, server_threads(sidecar, ++served))->text;

    std::vector<double> server_ms;
    std::vector<double> direct_ms;
    // Each run against its neighbour: a ratio that holds while the machine's speed drifts.
    std::vector<double> pair_ratios;
    // What each side spends beyond the runtime's whole-audio call, timed within the same run, so
    // the decode's own spread (several per cent) drops out of the difference.
    std::vector<double> server_around_ms;
    std::vector<double> direct_around_ms;
    std::map<std::uint32_t, int> threads_seen;
    for (int i = 0; i < settings.runs; ++i) {
        const auto streamed = through_server();
        server_ms.push_back(streamed.wall.count());
        server_around_ms.push_back(
            server_ms.back() -
            std::chrono::duration<double, std::milli>(streamed.runtime_call).count());
        const std::uint32_t threads = server_threads(sidecar, ++served);
        ++threads_seen[threads];
        const auto started = Clock::now();
        const auto decoded = direct.decode(samples, {}, threads);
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
              << settings.runs << " runs each, " << asr::available_processors().value_or(0)
              << " processors\n"
              << "threads, the server's (its thread budget) and the direct decode's (the same in "
                 "each pair): "
              << thread_counts_text(threads_seen) << "\n"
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

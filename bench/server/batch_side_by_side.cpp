#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/card_planner.hpp"
#include "asr_whisper/engine.hpp"
#include "direct_decoder.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kGreedy = 1;

double milliseconds_since(Clock::time_point started) {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// `streams` decodes of the clip started at once on the bare runtime, each on a thread of its own
// with `threads` threads; the wall time until the last one ends.
double bare_batch_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     std::uint32_t threads) {
    const auto started = Clock::now();
    {
        std::vector<std::jthread> decodes;
        for (int i = 0; i < streams; ++i) {
            decodes.emplace_back([&] { direct.decode(samples, {}, threads); });
        }
    }
    return milliseconds_since(started);
}

// The same `streams` decodes on the bare runtime as the sidecar's lanes run them: `lanes` at a
// time, `threads` each, the next one starting as soon as one ends. What the server cannot beat
// without running more decodes at once than it has lanes.
double bare_lanes_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     int lanes, std::uint32_t threads) {
    std::atomic<int> next{0};
    const auto started = Clock::now();
    {
        std::vector<std::jthread> lane_threads;
        for (int l = 0; l < std::min(lanes, streams); ++l) {
            lane_threads.emplace_back([&] {
                while (next.fetch_add(1) < streams) {
                    direct.decode(samples, {}, threads);
                }
            });
        }
    }
    return milliseconds_since(started);
}

// The median of `runs` bare decodes of the clip at `threads`, on the runtime build in `build`,
// measured in a process of its own: two builds of the same libraries cannot share one process.
double build_median_ms(const std::filesystem::path& build, const std::filesystem::path& model,
                       const BenchSettings& settings, int runs) {
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' bare-decode --build '" + build.string() + "' --model '" +
                                model.string() + "' --runs " + std::to_string(runs) +
                                " --dictation " + std::to_string(settings.dictation) +
                                " --build-threads " + std::to_string(settings.build_threads);
    std::unique_ptr<FILE, int (*)(FILE*)> child(popen(command.c_str(), "r"), pclose);
    if (child == nullptr) {
        throw std::runtime_error("cannot start " + command);
    }
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), child.get()) != nullptr) {
        output += buffer.data();
    }
    const auto at = output.rfind("median_ms ");
    if (at == std::string::npos) {
        throw std::runtime_error("the decode on " + build.string() + " said: " + output);
    }
    return std::stod(output.substr(at + 10));
}

void compare_builds(const std::filesystem::path& model, const BenchSettings& settings) {
    const auto current = native_root() / "cpu" / "whisper";
    const int rounds = std::max(3, settings.runs / 3);
    std::vector<double> before;
    std::vector<double> after;
    // Alternating, each build first every other round, a few decodes a round.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            before.push_back(build_median_ms(settings.compare_build, model, settings, 3));
            after.push_back(build_median_ms(current, model, settings, 3));
        } else {
            after.push_back(build_median_ms(current, model, settings, 3));
            before.push_back(build_median_ms(settings.compare_build, model, settings, 3));
        }
        std::cout << "  (round " << r + 1 << ": " << before.back() << " ms / " << after.back()
                  << " ms)\n";
    }
    const double b = median(before);
    const double a = median(after);
    std::cout << "the runtime builds, a bare decode at " << settings.build_threads
              << " threads, median of " << rounds << " rounds of 3:\n"
              << "  " << settings.compare_build.string() << ": " << b << " ms\n"
              << "  " << current.string() << ": " << a << " ms\n"
              << "  build ratio " << std::setprecision(3) << b / a << std::setprecision(1)
              << " (the earlier build's time over this one's)\n";
}

}  // namespace

void builds_side_by_side(const BenchSettings& settings) {
    if (settings.compare_build.empty()) {
        throw std::runtime_error("builds needs --compare-build DIR");
    }
    const e2e::TempDir dir;
    const auto path = write_model(dir.path() / "models", "base", kBaseShape);
    std::cout << std::fixed << std::setprecision(1) << "== builds: " << settings.dictation
              << " s clip, base-sized model, greedy, English\n";
    compare_builds(path, settings);
    std::cout << "\n";
}

void bare_decode(const BenchSettings& settings) {
    const DirectDecoder direct(settings.model, kGreedy, settings.build);
    const auto samples = pcm16_samples(pcm16(settings.dictation));
    direct.decode(samples, {}, settings.build_threads);  // warms the runtime's threads and caches
    std::vector<double> times;
    for (int i = 0; i < std::max(1, settings.runs); ++i) {
        const auto started = Clock::now();
        direct.decode(samples, {}, settings.build_threads);
        times.push_back(milliseconds_since(started));
    }
    std::cout << "median_ms " << median(times) << "\n";
}

void batch_side_by_side(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto samples = pcm16_samples(pcm);
    const auto processors = asr::available_processors().value_or(1);
    const DirectDecoder direct(path, kGreedy);
    const int repeats = std::max(3, settings.runs / 3);

    std::cout << std::fixed << std::setprecision(1)
              << "== batch: N dictations sent at once through a sidecar with its default "
                 "settings against the bare runtime's N decodes in parallel at "
              << processors << " / N threads each; base-sized model, greedy, English, "
              << settings.dictation << " s clip, " << processors << " processors, " << repeats
              << " repeats\n";
    const SidecarClient sidecar(models, {});
    const auto served_text = sidecar.transcribe("base", pcm, {}, kGreedy).text;
    const auto direct_text = direct.decode(samples)->text;
    std::cout << "same text both ways: " << (served_text == direct_text ? "yes" : "NO") << "\n";

    std::map<int, std::vector<double>> bare;
    std::map<int, std::vector<double>> served;
    std::map<int, std::vector<double>> ratios;
    std::map<int, std::vector<double>> laned;
    const auto lanes = static_cast<int>(app::kDefaultLanes);
    const auto lane_threads = std::max(1U, processors / static_cast<std::uint32_t>(lanes));
    for (int r = 0; r < repeats; ++r) {
        for (const int n : settings.batches) {
            const auto threads = std::max(1U, processors / static_cast<std::uint32_t>(n));
            const auto runtime = [&] {
                bare[n].push_back(bare_batch_ms(direct, samples, n, threads));
                if (n > lanes) {
                    laned[n].push_back(bare_lanes_ms(direct, samples, n, lanes, lane_threads));
                }
            };
            const auto sidecar_batch = [&] {
                served[n].push_back(batch_ms(sidecar, "base", pcm, n, kGreedy));
            };
            // Each goes first every other repeat, so that neither gains from its place.
            if (r % 2 == 0) {
                runtime();
                sidecar_batch();
            } else {
                sidecar_batch();
                runtime();
            }
            ratios[n].push_back(served[n].back() / bare[n].back());
            std::cout << "  (repeat " << r + 1 << ", " << n << " at once: bare " << bare[n].back()
                      << " ms, sidecar " << served[n].back() << " ms";
            if (!laned[n].empty()) {
                std::cout << ", bare as the lanes run them " << laned[n].back() << " ms";
            }
            std::cout << ")\n";
        }
    }
    std::cout << "medians of " << repeats << " repeats:\n";
    for (const int n : settings.batches) {
        const double b = median(bare[n]);
        const double s = median(served[n]);
        std::cout << "  N = " << n << ": bare runtime " << b << " ms ("
                  << std::max(1U, processors / static_cast<std::uint32_t>(n))
                  << " threads each), sidecar " << s << " ms, ratio " << std::setprecision(3)
                  << s / b << " (median of the repeats' ratios " << median(ratios[n]) << "; target "
                  << (n == 1 ? "1.05" : "1.2") << ")" << std::setprecision(1) << "\n";
        if (!laned[n].empty()) {
            const double l = median(laned[n]);
            std::cout << "         bare runtime as the " << lanes << " default lanes run them ("
                      << lanes << " at a time, " << lane_threads << " threads each): " << l
                      << " ms, " << std::setprecision(3) << l / b << "x the bare batch; sidecar "
                      << s / l << "x this" << std::setprecision(1) << "\n";
        }
    }
    if (!settings.compare_build.empty()) {
        compare_builds(path, settings);
    } else {
        std::cout << "(no --compare-build: the runtime builds are not compared)\n";
    }
    std::cout << "\n";
}

}  // namespace velmarin::bench

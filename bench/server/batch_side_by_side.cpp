/*
 * Times N dictations sent at once through a sidecar against the same N decodes run straight on the
 * runtime, and compares two builds of that runtime when given an earlier one. The batch comparison
 * writes a model and a clip to a temporary directory, then for each repeat and batch size runs the
 * bare, C++ and Python sides in a rotating order and prints medians and ratios. The build
 * comparison starts this executable again as a child per measurement and parses a median_ms line,
 * the form bare_decode prints. Child processes hand back their figures as text, so printed labels
 * and parsing must change together.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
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
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The same by the stock Python gRPC client (python_batch.py), in a process of its own.
BatchTimes python_ms(const SidecarClient& sidecar, const std::filesystem::path& pcm_file,
                     int streams) {
    // Standard error is merged into the output, so that a failing client's own message ends up in
    // the exception below.
    const std::string command =
        "/usr/bin/python3 '" VELMARIN_BENCH_SOURCE "/python_batch.py' --port " +
        std::to_string(sidecar.port()) + " --token '" + SidecarClient::token() +
        "' --model base --pcm '" + pcm_file.string() + "' --beam " + std::to_string(kGreedy) +
        " --streams " + std::to_string(streams) + " 2>&1";
    const auto output = command_output(command);
    // The search runs from the end, so warnings or other text printed ahead of the figures do no
    // harm.
    const auto wall = output.rfind("wall_ms ");
    const auto sent = output.rfind("sent_ms ");
    if (wall == std::string::npos || sent == std::string::npos) {
        throw std::runtime_error("the Python client said: " + output);
    }
    // Both labels are 8 characters long with their space, and stod stops at the first character
    // past the number. With "wall_ms 812.5" and "sent_ms 300", whole is 812.5 and after_sent is
    // 512.5.
    const double whole = std::stod(output.substr(wall + 8));
    return {.whole = whole, .after_sent = whole - std::stod(output.substr(sent + 8))};
}

// The median of `runs` bare decodes of the clip at `threads`, on the runtime build in `build`,
// measured in a process of its own: two builds of the same libraries cannot share one process.
double build_median_ms(const std::filesystem::path& build, const std::filesystem::path& model,
                       const BenchSettings& settings, int runs) {
    // The link /proc/self/exe resolves to the running binary, so the child is this same program
    // whatever directory it was started from.
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' bare-decode --build '" + build.string() + "' --model '" +
                                model.string() + "' --runs " + std::to_string(runs) +
                                " --dictation " + std::to_string(settings.dictation) +
                                " --build-threads " + std::to_string(settings.build_threads);
    const auto output = command_output(command);
    const auto at = output.rfind("median_ms ");
    if (at == std::string::npos) {
        throw std::runtime_error("the decode on " + build.string() + " said: " + output);
    }
    // Skips the 10 characters of "median_ms ", the label bare_decode prints.
    return std::stod(output.substr(at + 10));
}

// Sets the precision but not std::fixed, which the caller must already have put on std::cout;
// otherwise the precisions here would count significant digits rather than decimals.
void compare_builds(const std::filesystem::path& model, const BenchSettings& settings) {
    const auto current = native_root() / "cpu" / "whisper";
    // Each round takes 3 decodes per build, so about settings.runs decodes in all: 20 runs give 6
    // rounds, while 5 runs are raised to the minimum of 3.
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
    // The ratio below is b / a, so above 1 means the current build is faster: 120 ms before and
    // 100 ms now print 1.200.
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

// Starts one thread per stream and returns the time until the slowest decode ends; starting the
// threads is part of that time.
double bare_batch_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     std::uint32_t threads) {
    const auto started = Clock::now();
    {
        // The jthreads join when this inner block closes, so the clock is read only after all
        // decodes are done. Without the block it would be read while they still run.
        std::vector<std::jthread> decodes;
        for (int i = 0; i < streams; ++i) {
            decodes.emplace_back([&] { direct.decode(samples, {}, threads); });
        }
    }
    return milliseconds_since(started);
}

// Runs the same number of decodes as bare_batch_ms, but at most `lanes` at a time, each thread
// taking another decode as soon as its last one ends.
double bare_lanes_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     int lanes, std::uint32_t threads) {
    std::atomic<int> next{0};
    const auto started = Clock::now();
    {
        std::vector<std::jthread> lane_threads;
        for (int l = 0; l < std::min(lanes, streams); ++l) {
            lane_threads.emplace_back([&] {
                // The counter hands out the decodes, and a value of `streams` or more ends the
                // thread. With 3 streams on 2 lanes, 0, 1 and 2 are decodes, and 3 and 4 end the
                // two threads.
                while (next.fetch_add(1) < streams) {
                    direct.decode(samples, {}, threads);
                }
            });
        }
    }
    return milliseconds_since(started);
}

// Sends the clip once per stream, all in parallel, and splits the batch's time at the moment the
// last stream finished sending. The stubs are made before the clock starts.
BatchTimes own_channels_ms(const SidecarClient& sidecar, const std::string& pcm, int streams) {
    std::vector<std::unique_ptr<v1::Transcription::Stub>> channels;
    for (int i = 0; i < streams; ++i) {
        channels.push_back(sidecar.new_channel());
    }
    const auto started = Clock::now();
    // Declared after `channels` on purpose: the tasks hold references to its elements, and a
    // future from std::async waits for its task on destruction. If a refused stream throws below,
    // the remaining calls still end before their channels go.
    std::vector<std::future<std::pair<Streamed, Clock::time_point>>> calls;
    for (auto& channel : channels) {
        calls.push_back(std::async(std::launch::async, [&] {
            auto streamed = sidecar.transcribe(*channel, "base", pcm, kGreedy);
            // The end is stamped inside the task, because the futures are collected in order and a
            // call that ended early may wait long for its get().
            return std::pair{std::move(streamed), Clock::now()};
        }));
    }
    Clock::time_point last_sent = started;
    Clock::time_point last_result = started;
    std::vector<std::pair<Clock::time_point, double>> ended_calls;
    for (auto& call : calls) {
        const auto [streamed, ended] = call.get();
        if (!streamed.status.ok()) {
            throw std::runtime_error("a stream was refused: " + streamed.status.error_message());
        }
        last_result = std::max(last_result, ended);
        // Going back from a call's end by its time after the last chunk gives when that chunk went
        // out. A call ending at 900 ms with 700 after it sent at 200, one ending at 1000 with 750
        // sent at 250; last_sent is 250 and after_sent becomes 750.
        last_sent = std::max(last_sent, ended - std::chrono::duration_cast<Clock::duration>(
                                                    streamed.after_last_chunk));
        ended_calls.emplace_back(ended, static_cast<double>(streamed.runtime_call.count()));
    }
    std::sort(ended_calls.begin(), ended_calls.end());
    BatchTimes times{
        .whole = milliseconds_since(started),
        .after_sent = std::chrono::duration<double, std::milli>(last_result - last_sent).count()};
    // Ends are listed in time order relative to last_sent, so a stream that finished before
    // another had sent its last chunk gets a negative figure.
    for (const auto& [ended, call] : ended_calls) {
        times.ends.emplace_back(
            std::chrono::duration<double, std::milli>(ended - last_sent).count(), call);
    }
    return times;
}

// Refuses to start without an earlier build, before any model is written. The temporary directory
// has to outlive compare_builds, whose children open the model by its path.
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
    // At least one decode is timed even when runs is 0, so the median has a value to work on.
    for (int i = 0; i < std::max(1, settings.runs); ++i) {
        const auto started = Clock::now();
        direct.decode(samples, {}, settings.build_threads);
        times.push_back(milliseconds_since(started));
    }
    std::cout << "median_ms " << median(times) << "\n";
}

// Needs a non-empty settings.batches with sizes of at least 1: the largest sets how many states
// are kept, and each one divides the processor count.
void batch_side_by_side(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto pcm_file = dir.path() / "dictation.pcm";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the Python client is told to read it.
    std::ofstream(pcm_file, std::ios::binary) << pcm;
    const auto samples = pcm16_samples(pcm);
    const auto processors = asr::available_processors().value_or(1);
    const DirectDecoder direct(path, kGreedy);
    // One kept state for each decode of the largest batch, as the runtime's own server keeps one.
    direct.keep_states(static_cast<std::size_t>(std::ranges::max(settings.batches)));
    const int repeats = std::max(3, settings.runs / 3);

    std::cout << std::fixed << std::setprecision(1)
              << "== batch: N dictations sent at once through a sidecar with its default "
                 "settings, each on a channel of its own, by the C++ client and by Python's "
                 "grpcio, against the bare runtime's N decodes in parallel at "
              << processors
              << " / N threads each, each on a state of its own kept across "
                 "decodes; base-sized model, greedy, English, "
              << settings.dictation << " s clip in 100 ms chunks, " << processors << " processors, "
              << repeats << " repeats\n";
    const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
    const auto served_text = sidecar.transcribe("base", pcm, {}, kGreedy).text;
    const auto direct_text = direct.decode(samples)->text;
    // A mismatch is only reported; the timings go on, but they then compare decodes with different
    // results.
    std::cout << "same text both ways: " << (served_text == direct_text ? "yes" : "NO") << "\n";

    // Keyed by batch size, with one entry added per repeat in each map. The paired ratios rely on
    // equal indexes in `bare`, `cpp` and `python` meaning the same repeat.
    std::map<int, std::vector<double>> bare;
    std::map<int, std::vector<BatchTimes>> cpp;
    std::map<int, std::vector<BatchTimes>> python;
    std::map<int, std::vector<double>> laned;
    const auto lanes = static_cast<int>(app::kDefaultLanes);
    const auto lane_threads = std::max(1U, processors / static_cast<std::uint32_t>(lanes));
    for (int r = 0; r < repeats; ++r) {
        for (const int n : settings.batches) {
            // Integer division shares the processors out, with a floor of one thread: 8 processors
            // give 2 threads each for 3 decodes, and 1 each for 16.
            const auto threads = std::max(1U, processors / static_cast<std::uint32_t>(n));
            std::vector<std::function<void()>> sides{
                [&] {
                    bare[n].push_back(bare_batch_ms(direct, samples, n, threads));
                    // A batch no larger than the lane count would not have to queue, so the laned
                    // run is skipped and laned[n] stays empty, which the printing below checks
                    // for.
                    if (n > lanes) {
                        laned[n].push_back(bare_lanes_ms(direct, samples, n, lanes, lane_threads));
                    }
                },
                [&] { cpp[n].push_back(own_channels_ms(sidecar, pcm, n)); },
                [&] { python[n].push_back(python_ms(sidecar, pcm_file, n)); }};
            // Each goes first in turn, so that none gains from its place.
            std::ranges::rotate(sides, sides.begin() + r % 3);
            // The log keeps growing over the whole run, so its present length marks where this
            // batch size's decodes begin. Those listed below come from both clients, in the order
            // the sides ran.
            const auto decodes_before = decode_threads(sidecar.log()).size();
            for (const auto& side : sides) {
                // The server reads the processors' load over the last second: the side before
                // is another program's work on them, and would take threads from the next.
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                side();
            }
            const auto decodes = decode_threads(sidecar.log());
            std::cout << "  (repeat " << r + 1 << ", " << n << " at once: bare " << bare[n].back()
                      << " ms, C++ " << cpp[n].back().after_sent << " ms after sent, "
                      << cpp[n].back().whole << " ms in all, Python " << python[n].back().after_sent
                      << " ms after sent, " << python[n].back().whole << " ms in all";
            if (!laned[n].empty()) {
                std::cout << ", bare as the lanes run them " << laned[n].back() << " ms";
            }
            std::cout << "; the sidecar's decodes' threads:";
            for (auto i = decodes_before; i < decodes.size(); ++i) {
                std::cout << " " << decodes[i];
            }
            std::cout << ")\n";
        }
    }
    std::cout << "medians of " << repeats << " repeats:\n";
    for (const int n : settings.batches) {
        const double b = median(bare[n]);
        // Prints one client's medians over the bare batch's, once from the last chunk sent and
        // once with the upload included.
        const auto ratios = [&](const char* client, const std::vector<BatchTimes>& times) {
            std::vector<double> after_sent;
            std::vector<double> whole;
            for (const auto& t : times) {
                after_sent.push_back(t.after_sent);
                whole.push_back(t.whole);
            }
            // Each repeat's batch against the bare batch of the same repeat as well: the
            // machine's pace drifts from repeat to repeat more than the two sides differ.
            std::vector<double> paired;
            for (std::size_t r = 0; r < times.size(); ++r) {
                // Bare batches of 400 and 500 ms against 440 and 600 ms after sending give ratios
                // of 1.1 and 1.2, and the median is taken over these.
                paired.push_back(times[r].after_sent / bare[n][r]);
            }
            const double a = median(after_sent);
            const double w = median(whole);
            std::cout << "         by " << client << ": " << a
                      << " ms from the last chunk sent, ratio " << std::setprecision(3) << a / b
                      << " (target 1.15), median of the repeats' own ratios " << median(paired)
                      << "; " << std::setprecision(1) << w << " ms with the upload, ratio "
                      << std::setprecision(3) << w / b << std::setprecision(1) << "\n";
        };
        std::cout << "  N = " << n << ": bare runtime " << b << " ms ("
                  << std::max(1U, processors / static_cast<std::uint32_t>(n))
                  << " threads each); the sidecar\n";
        ratios("the C++ client", cpp[n]);
        ratios("Python's grpcio", python[n]);
        if (!laned[n].empty()) {
            // The ratio l / b shows what queueing for lanes alone does to the batch, with no
            // server involved: 900 ms against 600 ms prints 1.500x.
            const double l = median(laned[n]);
            std::cout << "         bare runtime as the " << lanes << " default lanes run them ("
                      << lanes << " at a time, " << lane_threads << " threads each): " << l
                      << " ms, " << std::setprecision(3) << l / b << "x the bare batch"
                      << std::setprecision(1) << "\n";
        }
    }
    // Reuses the model written above, which is still there because `dir` lives until the function
    // returns.
    if (!settings.compare_build.empty()) {
        compare_builds(path, settings);
    } else {
        std::cout << "(no --compare-build: the runtime builds are not compared)\n";
    }
    std::cout << "\n";
}

}  // namespace velmarin::bench

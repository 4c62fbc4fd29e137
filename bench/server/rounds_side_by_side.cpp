// One dictation and four at once through a sidecar pinned to the upper half of the processors,
// against the bare runtime pinned there, in rounds that take turns at going first with no pause
// between the sides: each side starts the moment the other's decodes have ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/card_planner.hpp"
#include "asr_whisper/processor_allowance.hpp"
#include "example_server.hpp"
#include "sections.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// `perf stat` counting one process's threads until stopped (with --perf): the processor time
// they spent, how often they were switched out and moved, the cycles and instructions, to tell a
// slower call by where its time went.
class PerfStat {
  public:
    PerfStat(pid_t pid, const std::filesystem::path& out) : out_(out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string target = std::to_string(pid);
            const std::string file = out.string();
            ::execlp("perf", "perf", "stat", "-x", ",", "-o", file.c_str(), "-e",
                     "task-clock,context-switches,cpu-migrations,cycles,instructions", "-p",
                     target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // perf attaches within a few milliseconds; the side starts after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // "task-clock 1234 ms, context-switches 56, ..." once it has stopped.
    std::string stop() {
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        std::ifstream in(out_);
        std::ostringstream text;
        for (std::string line; std::getline(in, line);) {
            // "<value>,<unit>,<event>,..."
            std::vector<std::string> fields;
            std::istringstream row(line);
            for (std::string f; std::getline(row, f, ',');) {
                fields.push_back(f);
            }
            if (fields.size() >= 3 && !line.starts_with("#")) {
                text << " " << fields[2] << " " << fields[0];
            }
        }
        return text.str();
    }

  private:
    pid_t pid_ = -1;
    std::filesystem::path out_;
};

// One round of one batch size: each side's time, which went first, and the threads the sidecar's
// decodes of the round had; for a lone dictation also the server's own timing of the runtime's
// call, to tell the server's work around the call from the call itself.
struct Round {
    bool bare_first = false;
    double served = 0;
    double bare = 0;
    double served_call = 0;
    // The bare runtime running the same decodes as the sidecar's lanes do, two at a time on this
    // process's threads (none for a lone dictation): how much of a slow round the lanes' shape
    // itself accounts for. Not a floor: on some machines the sidecar beats it.
    double laned = 0;
    std::vector<std::uint32_t> threads;
    std::vector<std::pair<double, double>> served_ends;
    std::string served_perf;
    std::string bare_perf;
};

// The processors this process may use and their upper half, where the side by side sections
// pin both sides; none, with section `name` said to be skipped, where there are fewer than two.
std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> processor_halves(
    const char* name) {
    const auto allowance = asr::processor_allowance_now();
    if (!allowance || allowance->processors.size() < 2) {
        std::cout << "== " << name << ": skipped, it needs two processors or more\n\n";
        return std::nullopt;
    }
    const auto& all = allowance->processors;
    const auto half = all.size() / 2;
    return std::pair{all,
                     std::vector<std::uint32_t>(all.begin() + static_cast<long>(half), all.end())};
}

// What both side by side sections set up: the processors this process may use, their upper half
// (this process pinned there for as long as it lasts), its size, a base-sized model, the clip and
// how many rounds.
struct SideBySide {
    SideBySide(std::vector<std::uint32_t> all_processors, std::vector<std::uint32_t> upper_half,
               const BenchSettings& settings)
        : all(std::move(all_processors)),
          upper(std::move(upper_half)),
          processors(static_cast<std::uint32_t>(upper.size())),
          models(dir.path() / "models"),
          path(write_model(models, "base", kBaseShape)),
          pcm(pcm16(settings.dictation)),
          samples(pcm16_samples(pcm)),
          rounds(std::max(3, settings.runs)) {
        pin_process(upper);
    }
    ~SideBySide() { pin_process(all); }
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;

    std::vector<std::uint32_t> all;
    std::vector<std::uint32_t> upper;
    std::uint32_t processors;
    e2e::TempDir dir;
    std::filesystem::path models;
    std::filesystem::path path;
    std::string pcm;
    std::vector<float> samples;
    int rounds;
};

// Starts whisper.cpp's example server on the model into `example`, when it builds, with the clip
// written to `wav` and sent once; says why when it did not build.
void start_example_server(std::optional<ExampleServer>& example, const std::filesystem::path& dir,
                          const std::filesystem::path& model, const std::string& pcm,
                          const std::filesystem::path& wav) {
    std::string said;
    const auto bin = example_server_bin(said);
    write_wav(wav, pcm);
    if (bin) {
        example.emplace(*bin, model, dir / "example-server.log");
        example->transcribe(wav, 1);
    } else {
        std::cout << "  (the example server did not build: " << said << ")\n";
    }
}

}  // namespace

void rounds_side_by_side(const BenchSettings& settings) {
    const auto halves = processor_halves("rounds");
    if (!halves) {
        return;
    }
    const SideBySide side(halves->first, halves->second, settings);
    const auto& [all, upper, processors, dir, models, path, pcm, samples, rounds] = side;
    std::cout << std::fixed << std::setprecision(1) << "== rounds: a sidecar with its defaults and "
              << "the bare runtime, both on processors " << asr::processor_list(upper)
              << "; base-sized model, greedy, English, " << settings.dictation << " s clip; "
              << rounds << " rounds taking turns at going first, no pause between the sides\n";
    {
        const DirectDecoder direct(path, kGreedy);
        direct.keep_states(processors);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        sidecar.transcribe("base", pcm, {}, kGreedy);  // makes the model resident, keeps a state
        direct.decode(samples, {}, processors);
        for (const int streams : {1, static_cast<int>(processors)}) {
            // The bare runtime at one thread per processor: one decode on all of them, or as
            // many decodes as processors at one thread each.
            const auto bare_threads = processors / static_cast<std::uint32_t>(streams);
            const auto lanes = static_cast<int>(app::kDefaultLanes);
            const bool laned_side = streams > lanes;
            const auto lane_threads = std::max(1U, processors / static_cast<std::uint32_t>(lanes));
            std::vector<Round> done;
            for (int r = 0; r < rounds; ++r) {
                Round round{.bare_first = r % 2 == 0};
                const auto before = decode_threads(sidecar.log()).size();
                const auto served = [&] {
                    if (streams == 1) {
                        const auto streamed = sidecar.transcribe("base", pcm, {}, kGreedy);
                        if (!streamed.status.ok()) {
                            throw std::runtime_error("the server refused the clip: " +
                                                     streamed.status.error_message());
                        }
                        round.served = streamed.after_last_chunk.count();
                        round.served_call = static_cast<double>(streamed.runtime_call.count());
                    } else {
                        auto times = own_channels_ms(sidecar, pcm, streams);
                        round.served = times.after_sent;
                        round.served_ends = std::move(times.ends);
                    }
                };
                // A lone decode on this thread, as the runtime's own server decodes on one
                // thread: a thread made for each decode makes the runtime's compute threads anew.
                const auto bare = [&] {
                    if (streams == 1) {
                        const auto started = Clock::now();
                        direct.decode(samples, {}, bare_threads);
                        round.bare =
                            std::chrono::duration<double, std::milli>(Clock::now() - started)
                                .count();
                    } else {
                        round.bare = bare_batch_ms(direct, samples, streams, bare_threads);
                    }
                };
                // Both counted from before the round, each stopped as its side ends: the sides
                // still follow each other with no pause.
                std::optional<PerfStat> served_perf;
                std::optional<PerfStat> bare_perf;
                if (settings.perf) {
                    served_perf.emplace(sidecar.pid(), dir.path() / "perf-sidecar.txt");
                    bare_perf.emplace(::getpid(), dir.path() / "perf-bare.txt");
                }
                const auto served_side = [&] {
                    served();
                    if (served_perf) {
                        round.served_perf = served_perf->stop();
                    }
                };
                const auto bare_side = [&] {
                    bare();
                    if (bare_perf) {
                        round.bare_perf = bare_perf->stop();
                    }
                };
                // Between the other two in every round, so that it follows each of them alike.
                const auto laned_between = [&] {
                    if (laned_side) {
                        round.laned = bare_lanes_ms(direct, samples, streams, lanes, lane_threads);
                    }
                };
                if (round.bare_first) {
                    bare_side();
                    laned_between();
                    served_side();
                } else {
                    served_side();
                    laned_between();
                    bare_side();
                }
                const auto counts = decode_threads(sidecar.log());
                round.threads.assign(counts.begin() + static_cast<long>(before), counts.end());
                done.push_back(std::move(round));
            }
            std::cout << "  " << streams << " at once (the bare runtime at " << bare_threads
                      << " thread(s) each";
            if (laned_side) {
                std::cout << "; between the two, the bare runtime as the " << lanes
                          << " default lanes run them, " << lane_threads << " threads each";
            }
            std::cout << "), from the last chunk sent to the last answer:\n";
            std::vector<double> ratios;
            std::vector<double> laned_ratios;
            for (std::size_t r = 0; r < done.size(); ++r) {
                const auto& round = done[r];
                ratios.push_back(round.served / round.bare);
                std::cout << "    round " << r + 1
                          << (round.bare_first ? ", the bare runtime first" : ", the sidecar first")
                          << ": sidecar " << round.served << " ms";
                if (streams == 1) {
                    std::cout << " (the runtime's call in it " << round.served_call << " ms)";
                }
                std::cout << ", bare " << round.bare << " ms, ratio " << std::setprecision(3)
                          << ratios.back() << std::setprecision(1);
                if (laned_side) {
                    laned_ratios.push_back(round.served / round.laned);
                    std::cout << "; bare as the lanes run them " << round.laned
                              << " ms, sidecar over it " << std::setprecision(3)
                              << laned_ratios.back() << ", it over bare "
                              << round.laned / round.bare << std::setprecision(1);
                }
                std::cout << "; the sidecar's threads";
                for (const auto t : round.threads) {
                    std::cout << " " << t;
                }
                std::cout << "\n";
                if (!round.served_ends.empty()) {
                    std::cout << "      the sidecar's answers after the last chunk sent (its "
                                 "runtime calls):";
                    for (const auto& [ended, call] : round.served_ends) {
                        std::cout << " " << ended << " (" << call << ")";
                    }
                    std::cout << " ms\n";
                }
                if (settings.perf) {
                    std::cout << "      sidecar:" << round.served_perf
                              << "\n      bare:" << round.bare_perf << "\n";
                }
            }
            std::cout << "    worst ratio " << std::setprecision(3)
                      << *std::max_element(ratios.begin(), ratios.end()) << std::setprecision(1)
                      << " (target at most 1.15 in every round)\n";
            if (laned_side) {
                std::cout << "    worst ratio to the bare runtime as the lanes run them "
                          << std::setprecision(3)
                          << *std::max_element(laned_ratios.begin(), laned_ratios.end())
                          << std::setprecision(1) << "\n";
            }
        }
    }
    std::cout << "\n";
}

void follow_side_by_side(const BenchSettings& settings) {
    const auto halves = processor_halves("follow");
    if (!halves) {
        return;
    }
    const SideBySide side(halves->first, halves->second, settings);
    const auto& [all, upper, processors, dir, models, path, pcm, samples, rounds] = side;
    std::cout << std::fixed << std::setprecision(1)
              << "== follow: a lone dictation through a sidecar with its defaults and a bare "
                 "decode at "
              << processors << " threads, both on processors " << asr::processor_list(upper)
              << ", in the order bare, sidecar, sidecar, bare, and then example server, sidecar, "
                 "example server, bare when whisper.cpp's example server builds, "
              << rounds
              << " times over with no pause: each side right after the others and right after "
                 "itself; base-sized model, greedy, English, "
              << settings.dictation << " s clip\n";
    {
        const DirectDecoder direct(path, kGreedy);
        const SidecarClient sidecar(models, {}, kDecodeThreadsLog);
        sidecar.transcribe("base", pcm, {}, kGreedy);  // makes the model resident, keeps a state
        direct.decode(samples, {}, processors);
        // whisper.cpp's example server at 4 threads, when it builds: a program of its own whose
        // decodes end right before the sidecar's, and the reverse.
        const auto wav = dir.path() / "clip.wav";
        std::optional<ExampleServer> example;
        start_example_server(example, dir.path(), path, pcm, wav);
        // By side and by the side before it: the times, and the server's timing of its call.
        std::map<std::string, std::vector<double>> times;
        std::map<std::string, std::vector<double>> calls;
        std::map<std::string, std::vector<std::uint32_t>> threads;
        char before = 'B';
        for (int r = 0; r < rounds; ++r) {
            const std::string order = example ? "BSSBESEB" : "BSSB";
            for (const char side : order) {
                const std::string key = std::string(1, side) + " after " + before;
                if (side == 'S') {
                    const auto streamed = sidecar.transcribe("base", pcm, {}, kGreedy);
                    if (!streamed.status.ok()) {
                        throw std::runtime_error("the server refused the clip: " +
                                                 streamed.status.error_message());
                    }
                    times[key].push_back(streamed.after_last_chunk.count());
                    calls[key].push_back(static_cast<double>(streamed.runtime_call.count()));
                    const auto counts = decode_threads(sidecar.log());
                    if (!counts.empty()) {
                        threads[key].push_back(counts.back());
                    }
                } else if (side == 'E') {
                    const auto started = Clock::now();
                    example->transcribe(wav, 1);
                    times[key].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                } else {
                    const auto started = Clock::now();
                    direct.decode(samples, {}, processors);
                    times[key].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                }
                before = side;
            }
        }
        const auto name = [](const std::string& key) {
            const auto of = [](char c) {
                return c == 'S'   ? "the sidecar"
                       : c == 'E' ? "the example server (its whole request)"
                                  : "the bare runtime";
            };
            return std::string(of(key.front())) + " right after " + of(key.back());
        };
        for (const auto& [key, values] : times) {
            std::cout << "  " << name(key) << ": median " << median(values) << " ms of "
                      << values.size();
            if (calls.contains(key)) {
                std::cout << " (the runtime's call in it " << median(calls[key]) << " ms; threads";
                for (const auto t : threads[key]) {
                    std::cout << " " << t;
                }
                std::cout << ")";
            }
            std::cout << "\n";
        }
    }
    std::cout << "\n";
}

void overlap_side_by_side(const BenchSettings& settings) {
    const auto halves = processor_halves("overlap");
    if (!halves) {
        return;
    }
    const SideBySide side(halves->first, halves->second, settings);
    const auto& [all, upper, processors, dir, models, path, pcm, samples, rounds] = side;
    const char* server = settings.practice ? "a practice server" : "a sidecar";
    std::cout << std::fixed << std::setprecision(1) << "== overlap: lone dictations through "
              << server
              << " with its defaults before two "
                 "dictations have decoded at once and after, each beside the bare runtime at the "
                 "threads the sidecar's decode had and whisper.cpp's example server when it "
                 "builds, all on processors "
              << asr::processor_list(upper) << "; base-sized model, greedy, English, "
              << settings.dictation << " s clip; " << rounds
              << " lone rounds before, then a pair sent together before each of " << rounds
              << " lone rounds after\n";
    {
        const DirectDecoder direct(path, kGreedy);
        const SidecarClient sidecar(
            models, {}, kDecodeThreadsLog,
            settings.practice ? SidecarClient::Mode::Practice : SidecarClient::Mode::Sidecar);
        sidecar.transcribe("base", pcm, {}, kGreedy);  // makes the model resident, keeps a state
        // A second server of the same kind that never decodes two at once, timed in the same
        // rounds as the first after its pairs: the machine's own drift over the run weighs on both.
        const SidecarClient fresh(
            models, {}, {},
            settings.practice ? SidecarClient::Mode::Practice : SidecarClient::Mode::Sidecar);
        fresh.transcribe("base", pcm, {}, kGreedy);
        direct.decode(samples, {}, processors);
        const auto wav = dir.path() / "clip.wav";
        std::optional<ExampleServer> example;
        start_example_server(example, dir.path(), path, pcm, wav);
        struct Phase {
            std::vector<double> served;
            std::vector<double> calls;
            std::vector<double> bare;
            std::vector<double> example;
            std::vector<std::uint32_t> threads;
        };
        // One lone round: the three sides in turn, each starting as the one before ends, the
        // first side moving on by one every round.
        const auto lone_round = [&](Phase& phase, int r) {
            const std::string order = example ? "SBE" : "SB";
            for (std::size_t i = 0; i < order.size(); ++i) {
                const char turn = order[(i + static_cast<std::size_t>(r)) % order.size()];
                if (turn == 'S') {
                    const auto streamed = sidecar.transcribe("base", pcm, {}, kGreedy);
                    if (!streamed.status.ok()) {
                        throw std::runtime_error("the server refused the clip: " +
                                                 streamed.status.error_message());
                    }
                    phase.served.push_back(streamed.after_last_chunk.count());
                    phase.calls.push_back(static_cast<double>(streamed.runtime_call.count()));
                    const auto counts = decode_threads(sidecar.log());
                    phase.threads.push_back(counts.empty() ? processors : counts.back());
                } else {
                    // The bare runtime at the threads of the sidecar's last lone decode.
                    const auto threads = phase.threads.empty() ? processors : phase.threads.back();
                    const auto started = Clock::now();
                    if (turn == 'B') {
                        direct.decode(samples, {}, threads);
                    } else {
                        example->transcribe(wav, 1);
                    }
                    (turn == 'B' ? phase.bare : phase.example)
                        .push_back(std::chrono::duration<double, std::milli>(Clock::now() - started)
                                       .count());
                }
            }
        };
        Phase before;
        Phase after;
        for (int r = 0; r < rounds; ++r) {
            lone_round(before, r);
        }
        std::vector<double> pairs;
        std::vector<double> never_paired;
        const auto fresh_lone = [&] {
            const auto streamed = fresh.transcribe("base", pcm, {}, kGreedy);
            if (!streamed.status.ok()) {
                throw std::runtime_error("the second server refused the clip: " +
                                         streamed.status.error_message());
            }
            never_paired.push_back(streamed.after_last_chunk.count());
        };
        for (int r = 0; r < rounds; ++r) {
            pairs.push_back(own_channels_ms(sidecar, pcm, 2).after_sent);
            if (r % 2 == 0) {
                fresh_lone();
            }
            lone_round(after, r);
            if (r % 2 == 1) {
                fresh_lone();
            }
        }
        const auto say = [&](const char* name, const Phase& phase) {
            std::cout << "  " << name << ": " << (settings.practice ? "server" : "sidecar")
                      << " median " << median(phase.served) << " ms (the runtime's call in it "
                      << median(phase.calls) << " ms), bare runtime " << median(phase.bare)
                      << " ms, ratio " << std::setprecision(3)
                      << median(phase.served) / median(phase.bare);
            if (!phase.example.empty()) {
                std::cout << std::setprecision(1) << "; example server (its whole request) "
                          << median(phase.example) << " ms, "
                          << (settings.practice ? "server" : "sidecar") << " over it "
                          << std::setprecision(3) << median(phase.served) / median(phase.example);
            }
            std::cout << std::setprecision(1) << "; threads";
            for (const auto t : phase.threads) {
                std::cout << " " << t;
            }
            std::cout << "\n";
        };
        say("lone, before any two at once", before);
        std::cout << "  two sent together, from the last chunk to the second answer: median "
                  << median(pairs) << " ms\n";
        say("lone, each after two at once", after);
        std::cout
            << "  the same kind of server never given two at once, in the same rounds: median "
            << median(never_paired) << " ms; the one after two at once over it "
            << std::setprecision(3) << median(after.served) / median(never_paired)
            << std::setprecision(1) << "\n";
        std::cout << "  after over before: " << (settings.practice ? "server " : "sidecar ")
                  << std::setprecision(3) << median(after.served) / median(before.served)
                  << ", bare runtime " << median(after.bare) / median(before.bare)
                  << std::setprecision(1)
                  << " (target at most 1.05 for the served side, and at most 1.10 over the bare "
                     "runtime after)\n";
    }
    std::cout << "\n";
}

}  // namespace velmarin::bench

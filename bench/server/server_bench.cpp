// server_bench [decode] [memory] [footprint] [lanes] [budget] [batch] [lone] [pinned] [after]
//              [rounds] [follow] [overlap] [quota] [builds]
//              [--runs N] [--seconds S]
//              [--hours H] [--lanes L] [--dictation S] [--budget-lanes L,L...]
//              [--best-threads T] [--compare-build DIR] [--build-threads T] [--beam B]
//              [--batches N,N...] [--perf] [--practice]
// Starts velmarin-server as a sidecar on loopback with generated models and measures what the
// server adds around a decode: its time, its memory per stream and how its lanes share the
// processors. Without a section name every section runs.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "sections.hpp"

int main(int argc, char** argv) {
    using namespace velmarin::bench;
    // The child-process helper finds the server through the build directory.
    ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0);

    // Each figure as soon as it is known: a long run cut short keeps what it measured.
    std::cout << std::unitbuf;
    BenchSettings settings;
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) {
            settings.runs = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            settings.seconds = std::atof(argv[++i]);
        } else if (arg == "--hours" && has_value) {
            settings.hours = std::atof(argv[++i]);
        } else if (arg == "--lanes" && has_value) {
            settings.lanes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--dictation" && has_value) {
            settings.dictation = std::atof(argv[++i]);
        } else if (arg == "--best-threads" && has_value) {
            settings.best_threads = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (arg == "--budget-lanes" && has_value) {
            settings.budget_lanes.clear();
            std::istringstream list(argv[++i]);
            for (std::string lanes; std::getline(list, lanes, ',');) {
                settings.budget_lanes.push_back(std::strtoull(lanes.c_str(), nullptr, 10));
            }
        } else if (arg == "--batches" && has_value) {
            settings.batches.clear();
            std::istringstream list(argv[++i]);
            for (std::string streams; std::getline(list, streams, ',');) {
                settings.batches.push_back(std::atoi(streams.c_str()));
            }
        } else if (arg == "--compare-build" && has_value) {
            settings.compare_build = argv[++i];
        } else if (arg == "--build-threads" && has_value) {
            settings.build_threads = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (arg == "--build" && has_value) {
            settings.build = argv[++i];
        } else if (arg == "--model" && has_value) {
            settings.model = argv[++i];
        } else if (arg == "--perf") {
            settings.perf = true;
        } else if (arg == "--practice") {
            settings.practice = true;
        } else if (arg == "--beam" && has_value) {
            settings.beam = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (arg == "decode" || arg == "memory" || arg == "footprint" || arg == "lanes" ||
                   arg == "budget" || arg == "batch" || arg == "lone" || arg == "pinned" ||
                   arg == "after" || arg == "rounds" || arg == "follow" || arg == "overlap" ||
                   arg == "quota" || arg == "builds" || arg == "bare-decode") {
            sections.insert(arg);
        } else {
            std::cerr
                << "usage: server_bench [decode] [memory] [footprint] [lanes] [budget] "
                   "[batch] [lone] [pinned] [after] [rounds] [follow] [overlap] "
                   "[quota] "
                   "[builds] "
                   "[--runs N] [--seconds S] [--hours H] [--lanes L] [--dictation S] "
                   "[--budget-lanes L,L...] [--best-threads T] [--compare-build DIR] "
                   "[--build-threads T] [--beam B] [--batches N,N...] [--perf] [--practice]\n";
            return 2;
        }
    }
    const auto wanted = [&](const char* name) {
        return sections.empty() || sections.contains(name);
    };
    try {
        // The batch section's child process, never part of a run of every section.
        if (sections.contains("bare-decode")) {
            bare_decode(settings);
            return 0;
        }
        if (wanted("decode")) {
            decode_overhead(settings);
        }
        if (wanted("memory")) {
            stream_memory(settings);
        }
        if (wanted("footprint")) {
            footprint(settings);
        }
        if (wanted("lanes")) {
            lanes_side_by_side(settings);
        }
        if (wanted("budget")) {
            thread_budget(settings);
        }
        if (wanted("batch")) {
            batch_side_by_side(settings);
        }
        if (wanted("lone")) {
            quiet_side_by_side(settings);
        }
        if (wanted("pinned")) {
            pinned_side_by_side(settings);
        }
        if (wanted("after")) {
            after_side_by_side(settings);
        }
        if (wanted("rounds")) {
            rounds_side_by_side(settings);
        }
        if (wanted("follow")) {
            follow_side_by_side(settings);
        }
        if (wanted("overlap")) {
            overlap_side_by_side(settings);
        }
        if (wanted("quota")) {
            quota_side_by_side(settings);
        }
        // Only when asked for: it needs another build.
        if (sections.contains("builds")) {
            builds_side_by_side(settings);
        }
    } catch (const std::exception& e) {
        std::cerr << "server_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

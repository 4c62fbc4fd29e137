// server_bench [decode] [memory] [lanes] [--runs N] [--seconds S] [--hours H] [--lanes L]
// Starts velmarin-server as a sidecar on loopback with generated models and measures what the
// server adds around a decode: its time, its memory per stream and how its lanes share the
// processors. Without a section name every section runs.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <string>

#include "sections.hpp"

int main(int argc, char** argv) {
    using namespace velmarin::bench;
    // The child-process helper finds the server through the build directory.
    ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0);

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
        } else if (arg == "decode" || arg == "memory" || arg == "lanes") {
            sections.insert(arg);
        } else {
            std::cerr << "usage: server_bench [decode] [memory] [lanes] [--runs N] [--seconds S] "
                         "[--hours H] [--lanes L]\n";
            return 2;
        }
    }
    const auto wanted = [&](const char* name) {
        return sections.empty() || sections.contains(name);
    };
    try {
        if (wanted("decode")) {
            decode_overhead(settings);
        }
        if (wanted("memory")) {
            stream_memory(settings);
        }
        if (wanted("lanes")) {
            lanes_side_by_side(settings);
        }
    } catch (const std::exception& e) {
        std::cerr << "server_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

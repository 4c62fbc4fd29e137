/*
 * Stateless helpers that pull thread counts out of a log, reduce timings to a median, write a
 * generated model to disk and capture a command's output.
 */
#include "sections.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmarin::bench {

std::vector<std::uint32_t> decode_threads(const std::string& log) {
    std::istringstream lines(log);
    std::vector<std::uint32_t> counts;
    constexpr std::string_view kStarted = "decode started threads=";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kStarted);
        if (at != std::string::npos) {
            // std::stoul stops at the first non-digit, so "threads=4 lane=1" gives 4; it throws if
            // no number follows.
            counts.push_back(
                static_cast<std::uint32_t>(std::stoul(line.substr(at + kStarted.size()))));
        }
    }
    return counts;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        throw std::logic_error("the median of nothing");
    }
    // Sorts the by-value copy, so the caller's order survives.
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    // For 1, 2, 4, 9 the middle pair is 2 and 4, giving 3.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::filesystem::path write_model(const std::filesystem::path& dir, const std::string& id,
                                  const testing::TinyWhisperShape& shape) {
    std::filesystem::create_directories(dir);
    const auto path = dir / ("ggml-" + id + ".bin");
    testing::write_tiny_whisper_model(path, shape);
    return path;
}

std::string command_output(const std::string& command) {
    // The deleter runs pclose on every exit, which waits for the child to end.
    std::unique_ptr<FILE, int (*)(FILE*)> child(popen(command.c_str(), "r"), pclose);
    if (child == nullptr) {
        throw std::runtime_error("cannot start " + command);
    }
    std::string output;
    std::array<char, 256> buffer{};
    // Lines over 255 characters arrive in pieces and are rejoined here.
    while (std::fgets(buffer.data(), buffer.size(), child.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

}  // namespace velmarin::bench

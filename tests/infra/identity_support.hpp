#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/port/clock.hpp"

namespace velmarin::infra::testing {

class FixedClock final : public app::Clock {
  public:
    explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
    std::chrono::system_clock::time_point now() const override { return at_; }
    void set(std::chrono::system_clock::time_point at) { at_ = at; }

  private:
    std::chrono::system_clock::time_point at_;
};

inline std::chrono::system_clock::time_point at_second(std::int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Debian's python3 (with its jwt and cryptography modules) running `script`; its standard output
// and exit status.
struct PythonResult {
    int status = -1;
    std::string output;
};

inline PythonResult run_python(const std::string& script, const std::filesystem::path& dir) {
    const auto path = dir / "script.py";
    std::ofstream(path) << script;
    const std::string command = "/usr/bin/python3 '" + path.string() + "' 2>&1";
    PythonResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    result.status = ::pclose(pipe);
    return result;
}

}  // namespace velmarin::infra::testing

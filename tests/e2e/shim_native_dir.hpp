#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "server_process.hpp"

namespace velmarin::e2e {

// The forwarding libwhisper.so in a build directory of its own, laid out as the server looks for
// a runtime, with the real build's ggml beside it under each of its names (the versioned ones
// are those its libraries load each other by).
inline std::filesystem::path shim_native_dir(const std::filesystem::path& under) {
    const auto real = native_dir() / "cpu" / "whisper";
    const auto dir = under / "native" / "cpu" / "whisper";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(VELMARIN_SHIM_WHISPER, dir / "libwhisper.so");
    std::ofstream(dir / "real-whisper") << (real / "libwhisper.so").string() << "\n";
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("libggml")) {
            std::filesystem::create_symlink(entry.path(), dir / name);
        }
    }
    return under / "native";
}

}  // namespace velmarin::e2e

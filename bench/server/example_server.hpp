#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmarin::bench {

// 16-bit PCM at 16 kHz, mono, as a WAV file: what the example server reads.
void write_wav(const std::filesystem::path& path, const std::string& pcm);

// The directory of whisper.cpp's example server, built into the cache by
// bench/whisper/example_server.sh on first use; nothing, with what the script said, when it did
// not build.
std::optional<std::filesystem::path> example_server_bin(std::string& said);

// whisper.cpp's examples/server, built into the cache by bench/whisper/example_server.sh over the
// cache's own runtime libraries; on loopback, greedy and English as the sidecar's dictations are.
class ExampleServer {
  public:
    ExampleServer(const std::filesystem::path& bin, const std::filesystem::path& model,
                  const std::filesystem::path& log);
    ~ExampleServer();
    ExampleServer(const ExampleServer&) = delete;
    ExampleServer& operator=(const ExampleServer&) = delete;

    pid_t pid() const { return pid_; }

    // `count` requests of the file sent at once, each by a curl of its own.
    void transcribe(const std::filesystem::path& wav, int count) const;

  private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace velmarin::bench

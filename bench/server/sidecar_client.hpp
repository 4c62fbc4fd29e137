#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_process.hpp"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::bench {

// The speech runtime builds the sidecar loads from: "native" in the cache of scripts/setup.
std::filesystem::path native_root();

// The generated test audio as the recorder sends it: 16-bit little-endian PCM.
std::string pcm16(double seconds, std::uint32_t seed = 7);

// The samples the server makes of such PCM, for decoding the very same audio directly.
std::vector<float> pcm16_samples(std::string_view pcm);

// What one Transcribe call gave back, and how long it took from opening the call to its status.
struct Streamed {
    grpc::Status status;
    std::string text;
    std::chrono::duration<double, std::milli> wall{0};
    // From the moment the last chunk was written to the status: what the dictating doctor waits.
    std::chrono::duration<double, std::milli> after_last_chunk{0};
    std::chrono::milliseconds runtime_call{0};  // the server's own timing of the runtime's call
};

// A sidecar started as a child process on a model directory, on loopback, and Transcribe calls
// to it; or, asked for, a practice server on the same models, over TLS, with one workstation
// enrolled and signed in whose token every call carries.
class SidecarClient {
  public:
    enum class Mode { Sidecar, Practice };

    // `extra` goes on its command line and `env` into its environment (VELMARIN_LOG, say).
    SidecarClient(const std::filesystem::path& models, const std::vector<std::string>& extra,
                  const std::map<std::string, std::string>& env = {}, Mode mode = Mode::Sidecar);

    pid_t pid() const { return process_->pid(); }

    // What the sidecar has written to its standard error so far: its log.
    std::string log() const;

    // What a caller does at the two moments of a call that matter to it.
    struct Hooks {
        std::function<void()> before_finish;  // every chunk has been written
        std::function<bool()> after_finish;   // Finish has been written; true cancels the call
    };

    // Begin (language "en", the beam given or, for 0, the server's default, every other option
    // the server's default), the audio in 100 ms chunks, Finish, then the result.
    Streamed transcribe(const std::string& model, std::string_view pcm, const Hooks& hooks = {},
                        std::uint32_t beam = 0) const;
    // The same on another channel, as each workstation has its own.
    Streamed transcribe(v1::Transcription::Stub& channel, const std::string& model,
                        std::string_view pcm, std::uint32_t beam = 0) const;

    // A channel of its own to the sidecar, connected.
    std::unique_ptr<v1::Transcription::Stub> new_channel() const;

    // Where the sidecar listens, and the token its calls carry: for a client in another process.
    int port() const { return port_; }
    static std::string token();

  private:
    // Enrols a workstation with the practice server's code and signs it in.
    void enrol(const std::string& enrolment_code);
    std::shared_ptr<grpc::Channel> channel(bool own) const;

    e2e::TempDir dir_;
    // A practice server's authority, trusted by the channels to it; empty for a sidecar.
    std::string authority_;
    std::string access_token_;
    std::optional<e2e::ServerProcess> process_;
    std::unique_ptr<v1::Transcription::Stub> stub_;
    int port_ = 0;
};

}  // namespace velmarin::bench

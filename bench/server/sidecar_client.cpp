/*
 * Starts a server as a child process, either a sidecar or a practice server, and runs timed
 * Transcribe calls against it. The constructor prepares the data directory path, starts the
 * process, takes the port from its readiness line and then builds the shared stub; in practice
 * mode a workstation is enrolled just before that. channel() depends on this order, because it
 * builds the address from port_ and uses TLS once authority_ is filled. Both transcribe overloads
 * end in streamed(), which sends the audio, drains the events and returns text, status and
 * timings.
 */
#include "sidecar_client.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "sign_in.hpp"
#include "tiny_model.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-sidecar-token";
constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz 16-bit audio
// The setup command and the practice server must get the same key, since the server runs on the
// data directory the setup made.
constexpr const char* kDatabaseKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// What a command printed on its standard output; throws when it failed.
std::string output_of(const std::string& command) {
    // Read mode captures standard output alone; error text reaches the exception below only if the
    // command redirects it there.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    // pclose waits for the command to end and returns its wait status, or -1 on an error of its
    // own. Anything but 0 counts as failure, even when output was read.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error(command + " failed: " + out);
    }
    return out;
}

v1::TranscribeRequest begin(const std::string& model, std::uint32_t beam) {
    v1::TranscribeRequest request;
    auto* b = request.mutable_begin();
    b->mutable_context()->set_request_id("bench");
    b->mutable_context()->set_priority(v1::PRIORITY_TAKE);
    b->set_model_id(model);
    b->mutable_options()->set_language("en");
    b->mutable_options()->set_beam_size(beam);
    return request;
}

}  // namespace

std::filesystem::path native_root() {
    // A variable that is set but empty still counts as set and gives the relative path "native".
    const char* cache = std::getenv("VELMARIN_CACHE");
    return std::filesystem::path(cache != nullptr ? cache : VELMARIN_DEFAULT_CACHE) / "native";
}

std::string pcm16(double seconds, std::uint32_t seed) {
    const auto samples = testing::generate_audio(seconds, seed);
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The clamp keeps the cast within the range of int16_t, and the cast drops the fraction:
        // 0.5 becomes 16383.5, then 16383 (0x3fff), stored as ff 3f. The scale makes -1.0 come out
        // as -32767.
        const auto value =
            static_cast<std::int16_t>(std::clamp(samples[i], -1.0F, 1.0F) * 32767.0F);
        bytes[2 * i] = static_cast<char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
    }
    return bytes;
}

std::vector<float> pcm16_samples(std::string_view pcm) {
    // An odd byte at the end is dropped by the division.
    std::vector<float> samples(pcm.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The bytes are read as unsigned so that a low byte of 0x80 or more does not spread its
        // sign into the high one. Bytes 00 80 give 0x8000, which is -32768 and scales to -1.0.
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
        samples[i] = static_cast<float>(value) * (1.0F / 32768.0F);
    }
    return samples;
}

SidecarClient::SidecarClient(const std::filesystem::path& models,
                             const std::vector<std::string>& extra,
                             const std::map<std::string, std::string>& env, Mode mode) {
    const auto data = dir_.path() / "data";
    std::vector<std::string> arguments{"--data-dir",    data.string(),  "--model-dir",
                                       models.string(), "--native-dir", native_root().string()};
    std::map<std::string, std::string> environment{{"NO_COLOR", "1"}};
    std::string enrolment_code;
    if (mode == Mode::Sidecar) {
        arguments.insert(arguments.begin(), "--sidecar");
        environment.emplace("VELMARIN_SIDECAR_TOKEN", kToken);
    } else {
        // The data directory a practice's administrator would have made: a password, the
        // deployment, its authority for the workstations.
        const auto setup =
            e2e::ServerProcess::executable().parent_path().parent_path().parent_path() /
            "testing/practice/velmarin-practice-setup";
        const auto ca = dir_.path() / "ca.pem";
        std::istringstream code(output_of("env VELMARIN_DB_KEY=" + std::string(kDatabaseKey) + " " +
                                          setup.string() + " " + data.string() + " " + ca.string() +
                                          " 2>" + (dir_.path() / "setup.txt").string()));
        // The setup prints the enrolment code as its first line; its error output went to
        // setup.txt, so it cannot mix with the code.
        std::getline(code, enrolment_code);
        authority_ = e2e::read_file(ca);
        // Port 0 lets the system pick a free port; the real one arrives in the readiness line.
        arguments.insert(arguments.end(), {"--bind", "127.0.0.1:0", "--admin", ""});
        environment.emplace("VELMARIN_DB_KEY", kDatabaseKey);
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // insert keeps entries that already exist, so `env` can add variables but cannot replace
    // NO_COLOR, the token or the database key set above.
    environment.insert(env.begin(), env.end());
    process_.emplace(arguments, environment, dir_.path() / "stderr.txt");
    const auto line = process_->read_line(std::chrono::seconds(60));
    // No line and a line that does not parse are both treated as a failed start, and the exception
    // then carries the server's error output.
    const auto ready = line ? e2e::parse_readiness(*line) : std::nullopt;
    if (!ready) {
        throw std::runtime_error("the server did not start: " +
                                 e2e::read_file(dir_.path() / "stderr.txt"));
    }
    // Has to come before enrol() and NewStub, which both go through channel() and its use of
    // port_.
    port_ = static_cast<int>(ready->port);
    if (mode == Mode::Practice) {
        enrol(enrolment_code);
    }
    stub_ = v1::Transcription::NewStub(channel(false));
}

std::shared_ptr<grpc::Channel> SidecarClient::channel(bool own) const {
    // Arguments of their own, or gRPC would share one connection between the channels.
    grpc::ChannelArguments arguments;
    if (own) {
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    }
    const auto target = "127.0.0.1:" + std::to_string(port_);
    if (authority_.empty()) {
        return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    }
    // The target is an IP address, so the name check against the server's certificate is made with
    // "localhost" instead.
    arguments.SetSslTargetNameOverride("localhost");
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = authority_;
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), arguments);
}

void SidecarClient::enrol(const std::string& enrolment_code) {
    auto signed_in = e2e::enrol_workstation(channel(true), enrolment_code, "bench-workstation");
    if (!signed_in) {
        throw std::runtime_error("the practice server refused the workstation: " +
                                 signed_in.error());
    }
    // From here on both transcribe overloads send this token; while it is empty they send kToken.
    access_token_ = signed_in->token;
}

std::string SidecarClient::token() {
    return kToken;
}

std::unique_ptr<v1::Transcription::Stub> SidecarClient::new_channel() const {
    auto own = channel(true);
    // gRPC channels connect lazily. Waiting here keeps the connection set-up out of the time of
    // the first call on the stub.
    if (!own->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
        throw std::runtime_error("a channel to the server did not connect");
    }
    return v1::Transcription::NewStub(own);
}

std::string SidecarClient::log() const {
    return e2e::read_file(dir_.path() / "stderr.txt");
}

namespace {

Streamed streamed(v1::Transcription::Stub& stub, const std::string& token, const std::string& model,
                  std::string_view pcm, const SidecarClient::Hooks& hooks, std::uint32_t beam) {
    const auto started = Clock::now();
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token);
    auto stream = stub.Transcribe(&context);
    // Write returns false once the stream is broken. `open` then skips the remaining sends, and
    // the reason comes out of Finish below.
    bool open = stream->Write(begin(model, beam));
    v1::TranscribeRequest chunk;
    // The last chunk may be shorter: 8,000 bytes go out as 3,200, 3,200 and 1,600. Empty audio
    // sends no chunk at all.
    for (std::size_t at = 0; open && at < pcm.size(); at += kChunkBytes) {
        chunk.mutable_chunk()->set_data(std::string(pcm.substr(at, kChunkBytes)));
        open = stream->Write(chunk);
    }
    // Taken before the hooks run, so time spent in them counts in after_last_chunk as well as in
    // wall.
    const auto last_chunk = Clock::now();
    if (open && hooks.before_finish) {
        hooks.before_finish();
    }
    if (open) {
        v1::TranscribeRequest finish;
        finish.mutable_finish();
        if (stream->Write(finish) && hooks.after_finish && hooks.after_finish()) {
            context.TryCancel();
        }
    }
    // Half-closes the stream, also after a failed Write or a cancel. The reads must then run until
    // they return false, because Finish expects the incoming messages to be drained.
    stream->WritesDone();
    Streamed result;
    v1::TranscribeEvent event;
    while (stream->Read(&event)) {
        if (event.has_result()) {
            result.text = event.result().text();
            result.runtime_call = std::chrono::milliseconds(event.result().decode_ms());
        }
    }
    // A refused, broken or cancelled call is reported through this status and not thrown, so
    // callers must check it before they trust the text.
    result.status = stream->Finish();
    result.wall = Clock::now() - started;
    result.after_last_chunk = Clock::now() - last_chunk;
    return result;
}

}  // namespace

Streamed SidecarClient::transcribe(const std::string& model, std::string_view pcm,
                                   const Hooks& hooks, std::uint32_t beam) const {
    return streamed(*stub_, access_token_.empty() ? kToken : access_token_, model, pcm, hooks,
                    beam);
}

Streamed SidecarClient::transcribe(v1::Transcription::Stub& channel, const std::string& model,
                                   std::string_view pcm, std::uint32_t beam) const {
    return streamed(channel, access_token_.empty() ? kToken : access_token_, model, pcm, {}, beam);
}

}  // namespace velmarin::bench

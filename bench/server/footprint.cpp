// The memory a sidecar holds with one model resident, and its peak for one dictation and for
// eight sent at once, against whisper.cpp's own example server with the same model and audio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr_whisper/decode.hpp"
#include "asr_whisper/engine.hpp"
#include "example_server.hpp"
#include "process_memory.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

extern char** environ;

namespace velmarin::bench {

namespace {

namespace fs = std::filesystem;
constexpr int kMany = 8;

struct Footprint {
    std::uint64_t started = 0;   // resident, before the first dictation
    std::uint64_t resident = 0;  // resident, idle after one dictation: the model and its states
    std::uint64_t one = 0;       // peak of one dictation
    std::uint64_t many = 0;      // peak of kMany sent at once
};

// `send(n)` must return only when all n dictations are answered, and `pid` must be the process
// that serves them. The order matters: the first dictation brings in the model and the working
// state, so the later peaks do not include loading.
template <typename Send>
Footprint measure(pid_t pid, Send send) {
    Footprint f;
    f.started = settled_memory(pid).resident;
    send(1);
    f.resident = settled_memory(pid).resident;
    // The mark still holds whatever loading the model reached; resetting it limits the next
    // reading to this one dictation.
    reset_peak(pid);
    send(1);
    // Read at once, without settling: the high-water mark keeps the peak even after the memory has
    // been given back.
    f.one = process_memory(pid).peak;
    reset_peak(pid);
    send(kMany);
    f.many = process_memory(pid).peak;
    return f;
}

void print(const std::string& who, const Footprint& f) {
    std::cout << "  " << who << ": started " << mb(f.started) << " MB; idle with the model "
              << "resident " << mb(f.resident) << " MB; peak of 1 dictation " << mb(f.one)
              << " MB; peak of " << kMany << " at once " << mb(f.many) << " MB\n";
}

// The runtime's parts of a sidecar's memory, measured in this process on the bare runtime the
// sidecar loads: each step's growth of the resident memory once settled, and for a decode its
// peak above what was resident before it.
void print_runtime_parts(const fs::path& model, const std::vector<float>& samples) {
    const pid_t self = ::getpid();
    std::uint64_t last = settled_memory(self).resident;
    // Each call reports growth since the previous one and then moves `last` on, so the steps must
    // run in the order of the work they name. If `last` is 100 MB and memory settles at 130 MB, it
    // prints +30 and the next step counts from 130.
    const auto step = [&](const std::string& what) {
        const auto now = settled_memory(self).resident;
        std::cout << " " << what << " +" << mb(now) - mb(last) << " MB;";
        last = now;
    };
    std::cout << "  the runtime's parts, measured in the benchmark's process:";
    auto settings = asr::EngineSettings::defaults();
    settings.native_dir = native_root() / "cpu" / "whisper";
    auto engine = asr::load_runtime(settings);
    if (!engine) {
        throw std::runtime_error(asr::to_string(engine.error()));
    }
    const auto& runtime = (*engine)->runtime();
    step("the runtime's libraries");
    auto context = asr::open_model_context(*runtime, model, settings.use_gpu, 0);
    if (!context) {
        throw std::runtime_error(context.error());
    }
    const asr::ResidentModel entry(
        runtime, *context,
        domain::ModelFile{.id = domain::ModelId("base"),
                          .engine = domain::EngineId(std::string(domain::kWhisperEngine)),
                          .path = model,
                          .kind = domain::ModelKind::Transcription});
    step("the opened model");
    const auto& f = runtime->functions();
    asr::abi::State* state = f.init_state(entry.context());
    step("a state made");
    // Both decodes use the same state, greedy first, so the figures for the beam search show only
    // what it adds to the memory the greedy decode left in place. Swapping the two would change
    // what each figure means.
    for (const std::uint32_t beam : {1U, 5U}) {
        domain::TranscriptionOptions options;
        options.language = "en";
        options.beam_size = beam;
        const auto texts = asr::decode_texts(options);
        reset_peak(self);
        const auto decoded =
            asr::decode_on_state(entry, state, samples, options, *texts, 4, std::stop_token{});
        if (!decoded.result) {
            throw std::runtime_error(domain::to_string(decoded.result.error()));
        }
        // The peak is taken before step() moves `last`, so it is counted from the memory resident
        // before this decode, while the step after it reports what the decode kept.
        const auto peak = process_memory(self).peak;
        std::cout << " its first " << (beam == 1 ? "greedy decode" : "beam search of 5")
                  << ": peak +" << mb(peak) - mb(last) << " MB,";
        step(" then kept");
    }
    f.free_state(state);
    std::cout << "\n";
}

}  // namespace

void footprint(const BenchSettings& settings) {
    // Holds the model, the clip and the example server's log. Being declared first, it outlives
    // both servers, which use files in it.
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    const auto wav = dir.path() / "dictation.wav";
    write_wav(wav, pcm);
    std::cout << std::fixed << std::setprecision(1)
              << "== footprint: resident memory (VmRSS, VmHWM) of a sidecar with its defaults and "
                 "of whisper.cpp's example server, base-sized model, greedy, English, "
              << settings.dictation << " s clip\n";

    // The inner scope ends the sidecar before the runtime is measured here and before the example
    // server starts, so the two servers are never resident together.
    Footprint served;
    {
        const SidecarClient sidecar(models, {});
        served = measure(sidecar.pid(), [&](int count) {
            // Every call gets a channel of its own, all made before the first call starts. The
            // tasks hold references into this vector, so it must not grow once they run, and it is
            // declared before `calls` so that it is destroyed after the futures have waited for
            // their tasks.
            std::vector<std::unique_ptr<v1::Transcription::Stub>> channels;
            for (int i = 0; i < count; ++i) {
                channels.push_back(sidecar.new_channel());
            }
            std::vector<std::future<Streamed>> calls;
            for (auto& channel : channels) {
                calls.push_back(std::async(std::launch::async, [&] {
                    return sidecar.transcribe(*channel, "base", pcm, kGreedy);
                }));
            }
            for (auto& call : calls) {
                // get() waits for the answer, which is what lets measure() read the peak as soon
                // as this returns. A refused dictation ends the benchmark, since its peak would
                // stand for fewer decodes than the label says.
                if (const auto s = call.get(); !s.status.ok()) {
                    throw std::runtime_error("a dictation was refused: " +
                                             s.status.error_message());
                }
            }
        });
    }
    print("sidecar", served);
    print_runtime_parts(path, pcm16_samples(pcm));

    std::string built;
    const auto bin = example_server_bin(built);
    // The sidecar's figures are already printed by now, so a failed build costs only the
    // comparison.
    if (!bin) {
        std::cout << "  the example server: not built (" << built << ")\n\n";
        return;
    }
    Footprint example;
    {
        const ExampleServer server(*bin, path, dir.path() / "example-server.log");
        example = measure(server.pid(), [&](int count) { server.transcribe(wav, count); });
    }
    print("example server", example);
    std::cout << "  sidecar over the example server: idle +"
              << mb(served.resident) - mb(example.resident) << " MB, peak of 1 +"
              << mb(served.one) - mb(example.one) << " MB, peak of " << kMany << " +"
              << mb(served.many) - mb(example.many) << " MB\n\n";
}

}  // namespace velmarin::bench

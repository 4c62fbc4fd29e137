#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

#include <stop_token>
#include <thread>

#include "direct_decoder.hpp"
#include "process_memory.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

double mb_over(std::uint64_t bytes, std::uint64_t base) {
    return (static_cast<double>(bytes) - static_cast<double>(base)) / 1e6;
}

// What a decode of that audio in this process adds at its peak over the samples it is given.
std::uint64_t runtime_own_peak(const std::filesystem::path& model, const std::string& pcm,
                               std::uint64_t float_bytes) {
    const DirectDecoder direct(model);
    const auto samples = pcm16_samples(pcm);
    const auto self = ::getpid();
    reset_peak(self);
    const auto base = process_memory(self).resident;
    std::stop_source cancel;
    std::jthread decode([&] { direct.decode(samples, cancel.get_token()); });
    const auto passed = peak_passed(self, base + float_bytes, float_bytes / 4);
    cancel.request_stop();
    return passed.peak - base;
}

}  // namespace

void stream_memory(const BenchSettings& settings) {
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    // The smallest model: what is measured is the audio, and its decode is quick.
    const auto model = write_model(models, "small", {});
    const auto pcm = pcm16(settings.hours * 3600.0);
    const auto float_bytes = pcm.size() / 2 * sizeof(float);

    // The server's own limit (an hour by default) is raised for longer audio.
    const auto limit = std::max<std::uint64_t>(
        3600, static_cast<std::uint64_t>(std::ceil(settings.hours * 3600.0)));
    const SidecarClient sidecar(models, {"--max-audio-seconds", std::to_string(limit)});
    // One short call first, so the model and the runtime are loaded before anything is counted.
    const auto warm = sidecar.transcribe("small", std::string_view(pcm).substr(0, 32'000));
    if (!warm.status.ok()) {
        throw std::runtime_error("the sidecar refused the warm-up: " + warm.status.error_message());
    }
    const auto before = settled_memory(sidecar.pid());
    ProcessMemory uploaded;
    ProcessMemory after;
    // The runtime turns the whole audio into its spectrogram before the first window, and that is
    // where the peak is: its padded copy of the samples and the spectrogram, another 1.5 times
    // the samples, over the samples the server holds. Once the memory has fallen from that peak
    // the call is cancelled, since the rest of an hour's decode (minutes) adds nothing. (Gathering
    // the samples at Finish must not pass for that peak: it stays under 1.25 times the samples
    // over what the upload held even when it briefly holds them twice.)
    const auto streamed = sidecar.transcribe(
        "small", pcm,
        {.before_finish = [&] { uploaded = settled_memory(sidecar.pid()); },
         .after_finish =
             [&] {
                 after = peak_passed(sidecar.pid(), uploaded.resident + float_bytes * 5 / 4,
                                     float_bytes / 4);
                 return true;
             }});
    if (streamed.status.error_code() != grpc::StatusCode::CANCELLED) {
        throw std::runtime_error("the long stream ended otherwise than cancelled: " +
                                 streamed.status.error_message());
    }
    const auto runtime_peak = runtime_own_peak(model, pcm, float_bytes);

    std::cout << std::fixed << std::setprecision(1) << "== memory: one stream of " << settings.hours
              << " h of 16-bit audio (" << mb(pcm.size()) << " MB of PCM, " << mb(float_bytes)
              << " MB as float samples)\n"
              << "before the stream:         resident " << mb(before.resident) << " MB, peak "
              << mb(before.peak) << " MB\n"
              << "uploaded, before Finish:   resident " << mb(uploaded.resident) << " MB (+"
              << mb_over(uploaded.resident, before.resident) << " MB, " << std::setprecision(2)
              << mb_over(uploaded.resident, before.resident) / mb(float_bytes)
              << std::setprecision(1) << "x the samples)\n"
              << "after Finish:              resident " << mb(after.resident) << " MB, peak "
              << mb(after.peak) << " MB (+" << mb_over(after.peak, before.resident) << " MB, "
              << std::setprecision(2) << mb_over(after.peak, before.resident) / mb(float_bytes)
              << std::setprecision(1) << "x the samples)\n"
              << "the runtime alone, over the samples it is given: +" << mb(runtime_peak)
              << " MB (its padded copy of the audio and the spectrogram)\n"
              << "the call: " << streamed.status.error_message()
              << " once the peak had passed, after " << streamed.wall.count() / 1000.0 << " s\n\n";
}

}  // namespace velmarin::bench

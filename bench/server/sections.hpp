#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "direct_decoder.hpp"
#include "sidecar_client.hpp"
#include "tiny_model.hpp"

namespace velmarin::bench {

// What the server benchmark runs, from its command line.
struct BenchSettings {
    int runs = 15;                      // timed decodes each way; a third of them for each batch
    double seconds = 20.0;              // the clip streamed and decoded
    double hours = 1.0;                 // the audio one stream uploads for the memory figures
    std::uint64_t lanes = 8;            // the lanes of the side-by-side server
    std::vector<int> batches{1, 4, 8};  // streams sent at once
    double dictation = 10.0;            // the clip of the thread budget's section
    std::vector<std::uint64_t> budget_lanes{4};  // lanes of the thread budget's other sidecars
    std::uint32_t best_threads = 0;       // the bare runtime's best thread count; 0 measures it
    std::filesystem::path compare_build;  // another runtime build the batch section compares
    std::uint32_t build_threads = 8;      // the threads of the bare decode the builds compare on
    std::filesystem::path build;          // bare-decode: the runtime build to load
    std::filesystem::path model;          // bare-decode: the model file to decode with
    std::uint32_t beam = 1;               // lone and pinned: greedy, or the beam searched
    bool perf = false;                    // rounds: each side counted by `perf stat`
    bool practice = false;                // overlap: a practice server over TLS, not a sidecar
};

// The beam size of greedy decoding, as the sections send it.
inline constexpr std::uint32_t kGreedy = 1;

// The milliseconds since `started`, by the steady clock.
inline double milliseconds_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// Bytes in megabytes (10^6), as the figures give memory.
inline double mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// A model wide enough that its encoder's time is steady from run to run.
inline constexpr testing::TinyWhisperShape kSteadyShape{.layers = 4, .state = 512, .heads = 8};

// A base-sized model (6 layers, width 512, 8 heads) that says one sure sentence: the shape of a
// real dictation model, with no temperature fallback.
inline constexpr testing::TinyWhisperShape kBaseShape{
    .layers = 6, .state = 512, .heads = 8, .seed = 1, .sure_text = true};

// The wall time of `streams` calls of the clip started at once, until the last one ends; the
// beam 0 keeps the server's default.
double batch_ms(const SidecarClient& sidecar, const std::string& model, const std::string& pcm,
                int streams, std::uint32_t beam = 0);

// The sidecar's environment for the engine's own line for each decode it starts, with the
// threads its thread budget gave it ("decode started threads=N").
inline const std::map<std::string, std::string> kDecodeThreadsLog{
    {"VELMARIN_LOG", "info,velmarin_asr_whisper::engine=debug"}};

// The threads of every decode started so far, in order, from such a log.
std::vector<std::uint32_t> decode_threads(const std::string& log);

// The median of the values; the values must not be empty.
double median(std::vector<double> values);

// Writes a generated model as `ggml-<id>.bin` into the directory, which it creates.
std::filesystem::path write_model(const std::filesystem::path& dir, const std::string& id,
                                  const testing::TinyWhisperShape& shape);

// The same clip through a sidecar and straight through the runtime, alternating.
void decode_overhead(const BenchSettings& settings);

// The sidecar's memory while one stream holds an hour of audio, and at its Finish.
void stream_memory(const BenchSettings& settings);

// The sidecar's resident memory with one model resident and its peaks for one and for eight
// dictations, against whisper.cpp's own example server with the same model.
void footprint(const BenchSettings& settings);

// Several streams sent at once against one, with the default lanes and with more.
void lanes_side_by_side(const BenchSettings& settings);

// N dictations at once through a sidecar against N decodes at once on the bare runtime, and
// optionally the runtime build against another one on a bare decode.
void batch_side_by_side(const BenchSettings& settings);

// The batch section's comparison of two runtime builds alone; needs --compare-build.
void builds_side_by_side(const BenchSettings& settings);

// For the batch section's comparison of builds, in a process of its own: prints the median of
// `runs` bare decodes as "median_ms <ms>".
void bare_decode(const BenchSettings& settings);

// A lone dictation through the sidecar against the bare runtime at its best thread count, and
// several at once against one, on a base-sized model.
void thread_budget(const BenchSettings& settings);

// A lone dictation through a sidecar pinned to the upper half of the processors, busy loops on
// the lower half, against the bare runtime on the upper half.
void pinned_side_by_side(const BenchSettings& settings);

// A lone dictation through a sidecar pinned to the upper half of the processors, sent the moment
// the bare runtime's decode on them has ended, against that decode: greedy and with the server's
// default beam; then the same beside a busy loop on one of them.
void after_side_by_side(const BenchSettings& settings);

// A lone dictation through a sidecar with its defaults on the whole machine against the bare
// runtime with a kept state at the threads the sidecar's decode had.
void quiet_side_by_side(const BenchSettings& settings);

// A lone dictation through a sidecar under a CPU quota of two processors against the bare
// runtime at two threads under the same quota; skipped with the reason where no cgroup can be
// made.
void quota_side_by_side(const BenchSettings& settings);

// Every thread of this process on these processors; threads and children made later inherit it.
void pin_process(const std::vector<std::uint32_t>& processors);

// A batch through the sidecar: from the moment every channel is connected until the last result
// (`whole`), and from the moment the client had sent the last chunk of the last dictation until
// then (`after_sent`), which is what the bare runtime's batch, with every clip in memory from the
// start, compares with: the upload is the client's and the network's time, as for a lone
// dictation measured from its last chunk.
struct BatchTimes {
    double whole = 0;
    double after_sent = 0;
    // Each dictation's answer after the last chunk of all was sent, and the server's own timing
    // of its runtime call, in the order they ended: where a slow batch lost its time.
    std::vector<std::pair<double, double>> ends;
};

// `streams` greedy dictations sent at once by this project's C++ client, each on a channel of its
// own connected beforehand, as each workstation has.
BatchTimes own_channels_ms(const SidecarClient& sidecar, const std::string& pcm, int streams);

// `streams` decodes of the clip started at once on the bare runtime, each on a thread of its own
// with `threads` threads; the wall time until the last one ends.
double bare_batch_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     std::uint32_t threads);

// The same `streams` decodes on the bare runtime as the sidecar's lanes run them: `lanes` at a
// time, `threads` each, the next one starting as soon as one ends. What the server cannot beat
// without running more decodes at once than it has lanes.
double bare_lanes_ms(const DirectDecoder& direct, const std::vector<float>& samples, int streams,
                     int lanes, std::uint32_t threads);

// One dictation and four at once through a sidecar pinned to the upper half of the processors,
// against the bare runtime pinned there at one thread per processor, in rounds that take turns
// at going first, with no pause between the sides.
void rounds_side_by_side(const BenchSettings& settings);

// A lone dictation through a sidecar and a bare decode, both pinned to the upper half of the
// processors, each timed right after the other and right after itself: whether a decode that
// follows another program's is slower, and on which side.
void follow_side_by_side(const BenchSettings& settings);

// Lone dictations through a sidecar pinned to the upper half of the processors before two have
// decoded at once and after, each beside the bare runtime and whisper.cpp's example server there.
void overlap_side_by_side(const BenchSettings& settings);

// What a shell command writes on its standard output, once it has ended.
std::string command_output(const std::string& command);

}  // namespace velmarin::bench

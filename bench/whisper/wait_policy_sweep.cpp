// wait_policy_sweep [--rounds N] [--cases lone,beam,four] [--variants V,V...] [--busy]
//                   [--forced T] [--no-sidecars] [--cap S] [--dictation S] [--pause MS]
// How the decode threads' wait at their barriers (OpenMP's wait policy and spin count) costs a
// dictation, measured side by side against the bare runtime in the same run. Each variant is a
// sidecar started with that wait in its environment; the floor is the bare runtime (the same
// library called directly, in a process of its own with nothing set, so its threads spin as the
// runtime's default). Every round takes every side in turn, the order moved on by one each round.
// A variant is `built` (nothing set: what the server chooses for itself), `passive`, `active` or
// `spin=N` (GOMP_SPINCOUNT=N with no policy; 300000 is libgomp's own default).
// --busy: a busy loop on each processor of this process beside the decodes. --forced T: also each
// variant's runtime decoding at T threads in a process of its own, whatever the thread budget
// would give; --no-sidecars: only those. --cap: a decode longer than this many seconds is stopped
// and shown as "> cap".
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "asr_whisper/ffi.hpp"
#include "direct_decoder.hpp"
#include "sidecar_client.hpp"
#include "tiny_model.hpp"

extern char** environ;

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;

// A base-sized model (6 layers, width 512, 8 heads) whose text tokens are near-certain, so the
// runtime's temperature fallback never runs: the shape of a real dictation model.
constexpr testing::TinyWhisperShape kBaseShape{
    .layers = 6, .state = 512, .heads = 8, .seed = 1, .sure_text = true};
constexpr std::uint32_t kBeam = 5;

double ms_since(Clock::time_point started) {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// The environment a variant gives the decoding process.
std::map<std::string, std::string> variant_environment(const std::string& variant) {
    if (variant == "built") {
        return {};
    }
    if (variant == "passive" || variant == "active") {
        return {{"OMP_WAIT_POLICY", variant}};
    }
    if (variant.starts_with("spin=")) {
        return {{"GOMP_SPINCOUNT", variant.substr(5)}};
    }
    throw std::invalid_argument("unknown variant " + variant +
                                " (built, passive, active or spin=N)");
}

std::uint32_t processors_here() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return static_cast<std::uint32_t>(CPU_COUNT(&set));
}

// One decode request to a runtime process, and what it answers.
struct Job {
    std::uint32_t beam = 1;
    std::uint32_t threads = 1;
    int streams = 1;
    double cap_ms = 0;
};

// In the runtime process: `streams` decodes at once, each at `threads`, the wall time until the
// last one ends, or none when the cap stopped them.
std::optional<double> run_job(const bench::DirectDecoder& direct, const std::vector<float>& samples,
                              const Job& job) {
    direct.keep_states(static_cast<std::size_t>(job.streams));
    std::stop_source stop;
    bool stopped = false;
    std::jthread cap([&](std::stop_token done) {
        const auto until = Clock::now() + std::chrono::duration<double, std::milli>(job.cap_ms);
        while (!done.stop_requested() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done.stop_requested()) {
            stop.request_stop();
        }
    });
    const auto started = Clock::now();
    std::vector<std::jthread> decodes;
    std::vector<char> finished(static_cast<std::size_t>(job.streams), 0);
    for (int i = 0; i < job.streams; ++i) {
        decodes.emplace_back([&, i] {
            finished[static_cast<std::size_t>(i)] =
                direct.decode(samples, stop.get_token(), job.threads).has_value() ? 1 : 0;
        });
    }
    decodes.clear();
    const double wall = ms_since(started);
    cap.request_stop();
    stopped = std::find(finished.begin(), finished.end(), 0) != finished.end();
    return stopped ? std::nullopt : std::optional<double>(wall);
}

// The runtime process: reads "beam threads streams cap_ms" lines, answers each with the wall
// milliseconds or "cap". As built, it sets the wait the server sets for itself; otherwise it
// keeps the environment it was given.
int runtime_process(const std::filesystem::path& model, double dictation, bool as_built) {
    if (as_built) {
        asr::let_compute_threads_sleep();
    }
    // libgomp reads its settings once, as it is loaded: load it now, before loading the runtime
    // may set a wait of its own.
    if (::dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::cerr << "libgomp.so.1 did not load: " << ::dlerror() << "\n";
        return 1;
    }
    const auto samples = bench::pcm16_samples(bench::pcm16(dictation));
    std::map<std::uint32_t, std::unique_ptr<bench::DirectDecoder>> decoders;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        Job job;
        in >> job.beam >> job.threads >> job.streams >> job.cap_ms;
        auto& direct = decoders[job.beam];
        if (!direct) {
            direct = std::make_unique<bench::DirectDecoder>(model, job.beam);
        }
        const auto wall = run_job(*direct, samples, job);
        std::cout << (wall ? std::to_string(*wall) : std::string("cap")) << std::endl;
    }
    return 0;
}

// A runtime process started with exactly the environment given (no OpenMP setting of ours).
class RuntimeProcess {
  public:
    RuntimeProcess(const std::string& self, const std::filesystem::path& model, double dictation,
                   const std::map<std::string, std::string>& env, bool as_built) {
        int to[2];
        int from[2];
        // Close on exec: another runtime process holding this one's input would keep it from
        // ever reading its end.
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Everything the child needs is made before the fork: this process has other threads.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        for (const auto& [name, value] : env) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string seconds = std::to_string(dictation);
        std::vector<const char*> argv{self.c_str(),
                                      as_built ? "--runtime-as-built" : "--runtime-process",
                                      model.c_str(), seconds.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to[0], STDIN_FILENO);
            ::dup2(from[1], STDOUT_FILENO);
            ::execve(self.c_str(), const_cast<char* const*>(argv.data()), envp.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        in_ = ::fdopen(to[1], "w");
        out_ = ::fdopen(from[0], "r");
    }
    ~RuntimeProcess() {
        std::fclose(in_);
        std::fclose(out_);
        ::waitpid(pid_, nullptr, 0);
    }
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    std::optional<double> run(const Job& job) {
        std::fprintf(in_, "%u %u %d %f\n", job.beam, job.threads, job.streams, job.cap_ms);
        std::fflush(in_);
        char line[64] = {};
        if (std::fgets(line, sizeof line, out_) == nullptr) {
            throw std::runtime_error("the runtime process ended");
        }
        if (std::string(line).starts_with("cap")) {
            return std::nullopt;
        }
        return std::strtod(line, nullptr);
    }

  private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// One dictation through a sidecar, from its last chunk written to its result, or none when the
// cap's deadline ended it.
struct Dictated {
    Clock::time_point last_chunk;
    Clock::time_point ended;
    bool ok = false;
};

Dictated dictate(v1::Transcription::Stub& stub, const std::string& pcm, std::uint32_t beam,
                 double cap_ms) {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + bench::SidecarClient::token());
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(cap_ms) + 10'000));
    auto stream = stub.Transcribe(&context);
    v1::TranscribeRequest request;
    auto* begin = request.mutable_begin();
    begin->mutable_context()->set_request_id("sweep");
    begin->mutable_context()->set_priority(v1::PRIORITY_TAKE);
    begin->set_model_id("base");
    begin->mutable_options()->set_language("en");
    begin->mutable_options()->set_beam_size(beam);
    bool open = stream->Write(request);
    constexpr std::size_t kChunk = 3200;  // 100 ms
    for (std::size_t at = 0; open && at < pcm.size(); at += kChunk) {
        v1::TranscribeRequest chunk;
        chunk.mutable_chunk()->set_data(pcm.substr(at, kChunk));
        open = stream->Write(chunk);
    }
    Dictated done{.last_chunk = Clock::now(), .ended = {}, .ok = false};
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(cap_ms)));
    v1::TranscribeRequest finish;
    finish.mutable_finish();
    if (open) {
        stream->Write(finish);
    }
    stream->WritesDone();
    v1::TranscribeEvent event;
    bool result = false;
    while (stream->Read(&event)) {
        result = result || event.has_result();
    }
    done.ok = stream->Finish().ok() && result;
    done.ended = Clock::now();
    return done;
}

// A sidecar started with a variant's environment, and a channel for each of four dictations.
class Sidecar {
  public:
    Sidecar(const std::filesystem::path& models, const std::string& variant)
        : client_(models, {}, with_log(variant_environment(variant))) {
        for (int i = 0; i < 4; ++i) {
            channels_.push_back(client_.new_channel());
        }
    }

    // `streams` dictations at once: from the last chunk of all written to the last result.
    std::optional<double> run(const std::string& pcm, const Job& job) {
        std::vector<Dictated> done(static_cast<std::size_t>(job.streams));
        {
            std::vector<std::jthread> calls;
            for (int i = 0; i < job.streams; ++i) {
                calls.emplace_back([&, i] {
                    done[static_cast<std::size_t>(i)] =
                        dictate(*channels_[static_cast<std::size_t>(i)], pcm, job.beam, job.cap_ms);
                });
            }
        }
        Clock::time_point sent{};
        Clock::time_point ended{};
        for (const auto& d : done) {
            if (!d.ok) {
                return std::nullopt;
            }
            sent = std::max(sent, d.last_chunk);
            ended = std::max(ended, d.ended);
        }
        return std::chrono::duration<double, std::milli>(ended - sent).count();
    }

    // The threads of the decodes started since the last call, from the engine's DEBUG lines.
    std::string new_threads() {
        std::istringstream lines(client_.log());
        std::vector<std::string> counts;
        constexpr std::string_view kStarted = "decode started threads=";
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(kStarted);
            if (at != std::string::npos) {
                counts.push_back(line.substr(at + kStarted.size(), 1));
            }
        }
        std::string text;
        for (std::size_t i = seen_; i < counts.size(); ++i) {
            text += counts[i];
        }
        seen_ = counts.size();
        return text;
    }

  private:
    static std::map<std::string, std::string> with_log(std::map<std::string, std::string> env) {
        env.emplace("VELMARIN_LOG", "info,velmarin_asr_whisper::engine=debug");
        return env;
    }

    bench::SidecarClient client_;
    std::vector<std::unique_ptr<v1::Transcription::Stub>> channels_;
    std::size_t seen_ = 0;
};

// A busy loop on each processor of this process, for as long as it lives.
class BusyLoops {
  public:
    BusyLoops() {
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(0, sizeof set, &set);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) {
                continue;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                ::sched_setaffinity(0, sizeof one, &one);
                volatile unsigned long spin = 0;
                while (true) {
                    spin = spin + 1;
                }
            }
            pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t size() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

struct Options {
    int rounds = 5;
    std::vector<std::string> cases{"lone", "beam", "four"};
    std::vector<std::string> variants{"built",       "passive",     "spin=1000",
                                      "spin=3000",   "spin=10000",  "spin=30000",
                                      "spin=100000", "spin=300000", "active"};
    bool busy = false;
    bool sidecars = true;
    std::uint32_t forced = 0;
    double cap_s = 60;
    double dictation = 10;
    int pause_ms = 300;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                throw std::invalid_argument(a + " needs a value");
            }
            return std::string(argv[++i]);
        };
        if (a == "--rounds") {
            o.rounds = std::stoi(value());
        } else if (a == "--cases") {
            o.cases = split(value());
        } else if (a == "--variants") {
            o.variants = split(value());
        } else if (a == "--busy") {
            o.busy = true;
        } else if (a == "--no-sidecars") {
            o.sidecars = false;
        } else if (a == "--forced") {
            o.forced = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (a == "--cap") {
            o.cap_s = std::stod(value());
        } else if (a == "--dictation") {
            o.dictation = std::stod(value());
        } else if (a == "--pause") {
            o.pause_ms = std::stoi(value());
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

// One side of a round: a name, and how it decodes a case.
struct Side {
    std::string name;
    std::function<std::optional<double>(const Job&)> run;
    std::function<std::string()> threads;
};

int sweep(const Options& o, const std::string& self) {
    // The sidecars are this build's server unless another is named.
    ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0);
    // What this process holds is handed to no side: each gets exactly its variant's setting.
    ::unsetenv("OMP_WAIT_POLICY");
    ::unsetenv("GOMP_SPINCOUNT");
    e2e::TempDir dir;
    const auto models = dir.path() / "models";
    std::filesystem::create_directories(models);
    const auto model = models / "ggml-base.bin";
    testing::write_tiny_whisper_model(model, kBaseShape);
    const auto pcm = bench::pcm16(o.dictation);
    const auto processors = processors_here();
    const double cap_ms = o.cap_s * 1000;

    std::vector<std::unique_ptr<Sidecar>> sidecars;
    std::vector<std::unique_ptr<RuntimeProcess>> runtimes;
    std::vector<Side> sides;
    RuntimeProcess* bare =
        runtimes
            .emplace_back(std::make_unique<RuntimeProcess>(
                self, model, o.dictation, std::map<std::string, std::string>{}, false))
            .get();
    // The floor: one decode on every processor, or as many at one thread each as dictations;
    // beside busy loops at the threads a budget would give a lone decode there (one).
    sides.push_back(Side{
        .name = "bare runtime",
        .run =
            [bare, processors, busy = o.busy](const Job& job) {
                Job at = job;
                at.threads =
                    busy ? 1U : std::max(1U, processors / static_cast<std::uint32_t>(job.streams));
                return bare->run(at);
            },
        .threads = [] { return std::string(); }});
    for (const auto& variant : o.sidecars ? o.variants : std::vector<std::string>{}) {
        Sidecar* sidecar = sidecars.emplace_back(std::make_unique<Sidecar>(models, variant)).get();
        sides.push_back(
            Side{.name = "sidecar " + variant,
                 .run = [sidecar, &pcm](const Job& job) { return sidecar->run(pcm, job); },
                 .threads = [sidecar] { return sidecar->new_threads(); }});
    }
    if (o.forced != 0) {
        for (const auto& variant : o.variants) {
            RuntimeProcess* process =
                runtimes
                    .emplace_back(std::make_unique<RuntimeProcess>(
                        self, model, o.dictation, variant_environment(variant), variant == "built"))
                    .get();
            sides.push_back(Side{.name = "runtime at " + std::to_string(o.forced) + " " + variant,
                                 .run =
                                     [process, forced = o.forced](const Job& job) {
                                         Job at = job;
                                         at.threads = forced;
                                         return process->run(at);
                                     },
                                 .threads = [] { return std::string(); }});
        }
    }
    std::cout << std::fixed << std::setprecision(1) << "wait_policy_sweep: " << processors
              << " processors" << (o.busy ? " beside a busy loop on each" : ", free") << ", "
              << o.rounds << " rounds rotating the order, a base-sized model, " << o.dictation
              << " s clip, cap " << o.cap_s << " s\n";
    // Every side once per case before timing: states made, pages touched.
    for (const auto& name : o.cases) {
        const Job job{.beam = name == "beam" ? kBeam : 1U,
                      .threads = processors,
                      .streams = name == "four" ? 4 : 1,
                      .cap_ms = cap_ms};
        for (auto& side : sides) {
            side.run(job);
            side.threads();
        }
    }
    std::optional<BusyLoops> loops;
    if (o.busy) {
        loops.emplace();
        // The server reads the load over the last second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    for (const auto& name : o.cases) {
        const Job job{.beam = name == "beam" ? kBeam : 1U,
                      .threads = processors,
                      .streams = name == "four" ? 4 : 1,
                      .cap_ms = cap_ms};
        std::vector<std::vector<std::optional<double>>> times(sides.size());
        std::vector<std::vector<std::string>> threads(sides.size());
        for (int r = 0; r < o.rounds; ++r) {
            for (std::size_t k = 0; k < sides.size(); ++k) {
                const auto s = (k + static_cast<std::size_t>(r)) % sides.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
                times[s].push_back(sides[s].run(job));
                threads[s].push_back(sides[s].threads());
            }
        }
        std::cout << "\n== " << name << " (" << job.streams << " at once, beam " << job.beam
                  << "): ms per round; ratio to the bare runtime in the same round, median "
                     "(min-max); threads of the server's decodes\n";
        for (std::size_t s = 0; s < sides.size(); ++s) {
            std::cout << "  " << std::left << std::setw(24) << sides[s].name << std::right;
            std::vector<double> ratios;
            std::vector<double> ms;
            for (int r = 0; r < o.rounds; ++r) {
                const auto& t = times[s][static_cast<std::size_t>(r)];
                const auto& b = times[0][static_cast<std::size_t>(r)];
                std::cout << " " << (t ? std::to_string(static_cast<long>(*t)) : ">cap");
                ms.push_back(t ? *t : cap_ms);
                if (b) {
                    ratios.push_back((t ? *t : cap_ms) / *b);
                }
            }
            std::cout << std::setprecision(3) << " | median " << std::setprecision(1) << median(ms);
            if (!ratios.empty()) {
                std::cout << std::setprecision(3) << " | " << median(ratios) << "x ("
                          << *std::min_element(ratios.begin(), ratios.end()) << "-"
                          << *std::max_element(ratios.begin(), ratios.end()) << ")"
                          << std::setprecision(1);
            }
            bool any = false;
            for (const auto& t : threads[s]) {
                any = any || !t.empty();
            }
            if (any) {
                std::cout << " | threads";
                for (const auto& t : threads[s]) {
                    std::cout << " " << (t.empty() ? "-" : t);
                }
            }
            std::cout << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && (std::string(argv[1]) == "--runtime-process" ||
                          std::string(argv[1]) == "--runtime-as-built")) {
            return runtime_process(argv[2], std::stod(argv[3]),
                                   std::string(argv[1]) == "--runtime-as-built");
        }
        return sweep(parse(argc, argv), std::filesystem::read_symlink("/proc/self/exe"));
    } catch (const std::exception& error) {
        std::cerr << "wait_policy_sweep: " << error.what() << "\n";
        return 1;
    }
}

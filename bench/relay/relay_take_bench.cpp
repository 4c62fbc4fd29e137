// Puts a 200 MiB take on the relay and gets it back, against the floor of what gRPC itself costs:
// the same 200 MiB streamed up and back down in 256 KiB messages through bare handlers that keep
// nothing, served by the same server over the same TLS loopback channel, in the same run, in
// turns. Prints both, their ratio and how much the server process's resident memory grows. The
// relay runs on the real store and audio directory, served as a practice server serves it.
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/usecase/relay.hpp"
#include "infra/peer/identity.hpp"
#include "infra/store/devices.hpp"
#include "infra/store/relay.hpp"
#include "infra/store/relay_blobs.hpp"
#include "infra/store/store.hpp"
#include "services/relay_server.hpp"
#include "services/relay_service.hpp"
#include "services/transport.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"
#include "velmarin/v1/peering.grpc.pb.h"
#include "velmarin/v1/relay.grpc.pb.h"

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTake = 209'715'200;
constexpr std::size_t kChunk = 262'144;

// Tokens are the device ids themselves: the benchmark measures the relay, not the sign-in.
class DeviceIdTokens final : public app::TokenAuthority {
  public:
    std::expected<app::IssuedToken, domain::TokenError> issue(const domain::Subject&) override {
        return std::unexpected(domain::TokenError::rejected());
    }
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        return domain::Subject::device(domain::DeviceId(std::string(token)));
    }
};

// The floor's upward half: a client stream of 256 KiB messages, read and dropped.
class BareUp final : public v1::Peering::Service {
  public:
    grpc::Status PushAudio(grpc::ServerContext*, grpc::ServerReader<v1::AudioReply>* stream,
                           v1::PushAudioResponse*) override {
        v1::AudioReply message;
        std::uint64_t got = 0;
        while (stream->Read(&message)) {
            got += message.data().size();
        }
        return got == kTake ? grpc::Status::OK
                            : grpc::Status(grpc::StatusCode::DATA_LOSS, "short upload");
    }
};

// The floor's downward half: 256 KiB messages from one buffer in memory.
class BareDown final : public v1::Handoff::Service {
  public:
    grpc::Status FetchAudio(grpc::ServerContext*, const v1::FetchAudioRequest*,
                            grpc::ServerWriter<v1::AudioChunkOut>* stream) override {
        v1::AudioChunkOut chunk;
        chunk.mutable_data()->assign(kChunk, 'f');
        for (std::uint64_t sent = 0; sent < kTake; sent += kChunk) {
            chunk.set_total_bytes(sent == 0 ? kTake : 0);
            if (!stream->Write(chunk)) {
                break;
            }
        }
        return grpc::Status::OK;
    }
};

// Nanoseconds the server process spent making takes durable, in memory both processes share:
// written by the server, read by the client. The upload's data is flushed before the database is
// held; the move into place and the directory's flush happen while it is.
struct FlushTimes {
    std::atomic<std::uint64_t> data_ns{0};
    std::atomic<std::uint64_t> place_ns{0};
};
FlushTimes* flushes = nullptr;

// The audio directory as the server uses it, timing the two flushes of keeping a take: the
// upload's data before it is moved into place and the directory after the move (the rename
// itself is a few microseconds of that).
class TimedFlushes final : public app::RelayAudioBlobs {
  public:
    explicit TimedFlushes(std::shared_ptr<app::RelayAudioBlobs> blobs) : blobs_(std::move(blobs)) {}

    Result<void> write(std::int64_t id, std::span<const std::uint8_t> bytes) override {
        return blobs_->write(id, bytes);
    }
    Result<std::vector<std::uint8_t>> read(std::int64_t id, std::uint64_t offset,
                                           std::size_t len) override {
        return blobs_->read(id, offset, len);
    }
    Result<void> delete_blob(std::int64_t id) override { return blobs_->delete_blob(id); }
    Result<std::uint64_t> size(std::int64_t id) override { return blobs_->size(id); }
    Result<std::string> start_upload() override { return blobs_->start_upload(); }
    Result<void> append_upload(const std::string& upload,
                               std::span<const std::uint8_t> bytes) override {
        return blobs_->append_upload(upload, bytes);
    }
    Result<void> flush_upload(const std::string& upload) override {
        return timed(flushes->data_ns, [&] { return blobs_->flush_upload(upload); });
    }
    Result<void> commit_upload(const std::string& upload, std::int64_t id) override {
        return timed(flushes->place_ns, [&] { return blobs_->commit_upload(upload, id); });
    }
    void discard_upload(const std::string& upload) override { blobs_->discard_upload(upload); }
    Result<std::unique_ptr<app::TakeFile>> open_take(std::int64_t id) override {
        return blobs_->open_take(id);
    }
    Result<std::vector<std::int64_t>> take_ids() override { return blobs_->take_ids(); }

  private:
    template <typename Step>
    static Result<void> timed(std::atomic<std::uint64_t>& total, Step step) {
        const auto start = Clock::now();
        auto done = step();
        total += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        return done;
    }

    std::shared_ptr<app::RelayAudioBlobs> blobs_;
};

// A memory figure of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:"); 0 when it is not there.
std::uint64_t status_bytes(pid_t process, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(field.size())) * 1024;
        }
    }
    return 0;
}

std::uint64_t resident_bytes(pid_t process) {
    return status_bytes(process, "VmRSS:");
}

// The process's resident memory at its highest (VmHWM), which the kernel keeps exactly, where
// samples miss whatever rises and falls between two of them.
std::uint64_t peak_resident_bytes(pid_t process) {
    return status_bytes(process, "VmHWM:");
}

// Starts the process's highest resident memory afresh from what it holds now; false when the
// kernel would not, and VmHWM then counts from the process's start.
bool reset_peak_resident(pid_t process) {
    std::ofstream clear("/proc/" + std::to_string(process) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Processor time of every thread of both processes, the client's and the server's: how much
// work a transfer took, whatever else the machine was doing meanwhile.
double cpu_ms(pid_t server) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    double total = ms(usage.ru_utime) + ms(usage.ru_stime);
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // User and system ticks are the 12th and 13th fields after the parenthesised name.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return total + (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<grpc::ClientContext> as(const domain::DeviceId& device) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata("authorization", "Bearer " + device.text());
    return context;
}

void check(const grpc::Status& status, const char* what) {
    if (!status.ok()) {
        throw std::runtime_error(std::string(what) + ": " + status.error_message());
    }
}

void put(v1::Relay::Stub& stub, const domain::DeviceId& from, const domain::DeviceId& to,
         int round) {
    auto context = as(from);
    v1::PutAudioResponse response;
    auto writer = stub.PutAudio(context.get(), &response);
    v1::PutAudioRequest message;
    message.mutable_sealed()->assign(kChunk, static_cast<char>('a' + round % 26));
    for (std::uint64_t sent = 0; sent < kTake; sent += kChunk) {
        if (sent == 0) {
            message.set_peer_id(to.text());
            message.set_report_id("report");
            message.set_take_id("take");
            message.set_digest("digest");
            message.set_total_bytes(kTake);
        } else if (sent == kChunk) {
            message.clear_report_id();
            message.clear_take_id();
            message.clear_digest();
            message.clear_total_bytes();
        }
        writer->Write(message);
    }
    writer->WritesDone();
    check(writer->Finish(), "put");
}

void get(v1::Relay::Stub& stub, const domain::DeviceId& from, const domain::DeviceId& to) {
    auto context = as(to);
    v1::GetAudioRequest request;
    request.set_peer_id(from.text());
    request.set_report_id("report");
    request.set_take_id("take");
    request.set_digest("digest");
    auto reader = stub.GetAudio(context.get(), request);
    v1::SealedChunk chunk;
    std::uint64_t got = 0;
    while (reader->Read(&chunk)) {
        got += chunk.data().size();
    }
    check(reader->Finish(), "get");
    if (got != kTake) {
        throw std::runtime_error("get: short take");
    }
}

void floor_up(v1::Peering::Stub& stub) {
    grpc::ClientContext context;
    v1::PushAudioResponse response;
    auto writer = stub.PushAudio(&context, &response);
    v1::AudioReply message;
    message.set_call_id("bench");
    message.mutable_data()->assign(kChunk, 'u');
    for (std::uint64_t sent = 0; sent < kTake; sent += kChunk) {
        message.set_total_bytes(sent == 0 ? kTake : 0);
        writer->Write(message);
    }
    writer->WritesDone();
    check(writer->Finish(), "floor up");
}

void floor_down(v1::Handoff::Stub& stub) {
    grpc::ClientContext context;
    auto reader = stub.FetchAudio(&context, v1::FetchAudioRequest());
    v1::AudioChunkOut chunk;
    std::uint64_t got = 0;
    while (reader->Read(&chunk)) {
        got += chunk.data().size();
    }
    check(reader->Finish(), "floor down");
    if (got != kTake) {
        throw std::runtime_error("floor down: short");
    }
}

// The server's side, in a process of its own so that its resident memory is the server's alone
// (the client's message buffers and gRPC's client half are not counted). Forked before either
// side starts gRPC. Tells the client its port and the two devices, then serves until the client
// closes the pipe.
int serve(const infra::PeerIdentity& identity, int to_client, int from_client) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmarin-relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "data");

    auto store = infra::open_store(dir / "data", std::string(64, 'b'));
    if (!store) {
        std::cerr << to_string(store.error()) << "\n";
        return 1;
    }
    auto devices = std::make_shared<infra::StoredDevices>(*store);
    auto clock = std::make_shared<app::SystemClock>();
    auto relay_store = std::make_shared<infra::StoredRelay>(*store, clock);
    const auto a = devices->enrol({.hwid = "a", .name = "A", .now = clock->now()})->device.id;
    const auto b = devices->enrol({.hwid = "b", .name = "B", .now = clock->now()})->device.id;
    (void)relay_store->pair(a, b);
    auto blobs = std::make_shared<TimedFlushes>(*infra::RelayBlobDirectory::create(dir / "data"));
    auto handler = std::make_shared<services::RelayService>(services::RelayServicePorts{
        .hub = std::make_shared<services::RelayHub>(),
        .store = relay_store,
        .blobs = blobs,
        .devices = devices,
        .relay = std::make_shared<app::RelayUseCase>(relay_store, blobs),
    });
    services::RelayServer relay_service(handler, std::make_shared<DeviceIdTokens>());
    BareUp bare_up;
    BareDown bare_down;

    grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    tls.pem_key_cert_pairs.push_back(
        {.private_key = identity.key_pem.expose(), .cert_chain = identity.certificate_pem});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    services::apply_transport_settings(builder);
    builder.RegisterService(&relay_service);
    builder.RegisterService(&bare_up);
    builder.RegisterService(&bare_down);
    auto server = builder.BuildAndStart();
    std::string hello = std::to_string(port) + " " + a.text() + " " + b.text() + "\n";
    if (::write(to_client, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
        return 1;
    }
    ::close(to_client);
    char byte = 0;
    while (::read(from_client, &byte, 1) > 0) {
    }
    server->Shutdown(std::chrono::system_clock::now());
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    bool memory_of_floor = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--memory-of-floor") {
            // The three rounds measured alone are the bare streams' instead of takes: what the
            // transport itself leaves behind, measured the same way.
            memory_of_floor = true;
        } else if (arg == "--fixed-mmap") {
            // Every buffer of 128 KiB or more gets its own mapping and goes back when freed:
            // shows how much of the growth is the allocator keeping freed chunks.
            mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        } else {
            runs = std::stoi(arg);
        }
    }
    // Shared with the server process, which is forked below.
    void* shared = ::mmap(nullptr, sizeof(FlushTimes), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return 1;
    }
    flushes = new (shared) FlushTimes();
    auto identity = infra::make_peer_identity("localhost");
    if (!identity) {
        std::cerr << identity.error() << "\n";
        return 1;
    }
    int hello[2];
    int hold[2];
    if (::pipe(hello) != 0 || ::pipe(hold) != 0) {
        return 1;
    }
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        ::close(hello[0]);
        ::close(hold[1]);
        ::_exit(serve(*identity, hello[1], hold[0]));
    }
    ::close(hello[1]);
    ::close(hold[0]);
    FILE* from_server = ::fdopen(hello[0], "r");
    int port = 0;
    char a_text[128] = {};
    char b_text[128] = {};
    if (std::fscanf(from_server, "%d %127s %127s", &port, a_text, b_text) != 3) {
        std::cerr << "the server did not start\n";
        return 1;
    }
    const domain::DeviceId a{std::string(a_text)};
    const domain::DeviceId b{std::string(b_text)};
    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = identity->certificate_pem;
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust));
    auto relay = v1::Relay::NewStub(channel);
    auto up = v1::Peering::NewStub(channel);
    auto down = v1::Handoff::NewStub(channel);

    // Memory first, with takes alone (or the bare streams alone, to compare): what one leaves
    // behind would be counted for the other otherwise.
    // The kernel's own peak of the server process, from now; and samples while the data moves,
    // not only between the takes, to compare with runs from before the peak was read.
    const bool peak_from_here = reset_peak_resident(server_pid);
    const auto resident_start = resident_bytes(server_pid);
    std::atomic<std::uint64_t> resident_peak = resident_start;
    std::jthread sampler([&resident_peak, server_pid](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto now = resident_bytes(server_pid);
            auto seen = resident_peak.load();
            while (now > seen && !resident_peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<double> resident_after;
    for (int round = 0; round < 3; ++round) {
        if (memory_of_floor) {
            floor_up(*up);
            floor_down(*down);
        } else {
            put(*relay, a, b, round);
            get(*relay, a, b);
        }
        resident_after.push_back(static_cast<double>(resident_bytes(server_pid)));
    }
    sampler.request_stop();
    sampler.join();
    const auto highest = static_cast<double>(peak_resident_bytes(server_pid));
    const auto mib = [](double bytes) { return bytes / 1048576.0; };
    const double start = static_cast<double>(resident_start);

    // One untimed round of the bare streams, so connection set-up counts for neither.
    floor_up(*up);
    floor_down(*down);
    std::vector<double> take_ms, floor_ms, ratios, put_ms, get_ms, up_ms, down_ms, take_cpu,
        floor_cpu, flushes_ms, places_ms, put_ratios;
    const auto take = [&](int round) {
        const double cpu = cpu_ms(server_pid);
        const auto flushed_before = flushes->data_ns.load();
        const auto placed_before = flushes->place_ns.load();
        auto start = Clock::now();
        put(*relay, a, b, round);
        put_ms.push_back(ms_since(start));
        flushes_ms.push_back(static_cast<double>(flushes->data_ns.load() - flushed_before) / 1e6);
        places_ms.push_back(static_cast<double>(flushes->place_ns.load() - placed_before) / 1e6);
        start = Clock::now();
        get(*relay, a, b);
        get_ms.push_back(ms_since(start));
        take_ms.push_back(put_ms.back() + get_ms.back());
        take_cpu.push_back(cpu_ms(server_pid) - cpu);
    };
    const auto bare = [&] {
        const double cpu = cpu_ms(server_pid);
        auto start = Clock::now();
        floor_up(*up);
        up_ms.push_back(ms_since(start));
        start = Clock::now();
        floor_down(*down);
        down_ms.push_back(ms_since(start));
        floor_ms.push_back(up_ms.back() + down_ms.back());
        floor_cpu.push_back(cpu_ms(server_pid) - cpu);
    };
    for (int round = 1; round <= runs; ++round) {
        // In turns, so load from other work on the machine falls on both alike.
        if (round % 2 == 0) {
            take(round);
            bare();
        } else {
            bare();
            take(round);
        }
        ratios.push_back(take_ms.back() / floor_ms.back());
        put_ratios.push_back(put_ms.back() / up_ms.back());
        std::fprintf(stderr,
                     "run %d: take %.0f ms (put %.0f, of it flushes %.0f + %.1f, get %.0f), floor "
                     "%.0f ms (up %.0f, down %.0f), ratio %.2f, put / up %.2f, processor %.0f / "
                     "%.0f ms, resident %.1f MiB\n",
                     round, take_ms.back(), put_ms.back(), flushes_ms.back(), places_ms.back(),
                     get_ms.back(), floor_ms.back(), up_ms.back(), down_ms.back(), ratios.back(),
                     put_ratios.back(), take_cpu.back(), floor_cpu.back(),
                     resident_bytes(server_pid) / 1048576.0);
    }
    ::close(hold[1]);
    ::waitpid(server_pid, nullptr, 0);

    if (runs > 0) {
        std::printf("200 MiB over TLS loopback, %d runs, medians:\n", runs);
        std::printf("  relayed take: %.0f ms (put %.0f, get %.0f)\n", median(take_ms),
                    median(put_ms), median(get_ms));
        std::printf("  bare stream floor: %.0f ms (up %.0f, down %.0f)\n", median(floor_ms),
                    median(up_ms), median(down_ms));
        std::printf("  take / floor: %.2f (median of the runs' ratios %.2f)\n",
                    median(take_ms) / median(floor_ms), median(ratios));
        std::printf(
            "  put / up: %.2f (median of the runs' ratios %.2f); of the put, the upload's data "
            "flushed: %.0f ms, then moved into place and the directory flushed, the database "
            "held: %.1f ms\n",
            median(put_ms) / median(up_ms), median(put_ratios), median(flushes_ms),
            median(places_ms));
        std::printf("  processor time of both processes, take / floor: %.0f / %.0f ms: %.2f\n",
                    median(take_cpu), median(floor_cpu), median(take_cpu) / median(floor_cpu));
    }
    std::printf(
        "server's resident memory over three %s alone: %.1f MiB at the start, at its highest "
        "%.1f MiB while they moved (+%.1f; VmHWM%s), the 5 ms samples at most %.1f MiB "
        "(+%.1f), %.1f / %.1f / %.1f MiB after each (+%.1f at the end)\n",
        memory_of_floor ? "bare stream rounds" : "takes", mib(start), mib(highest),
        mib(highest - start), peak_from_here ? "" : ", counted from the process's start",
        mib(static_cast<double>(resident_peak.load())),
        mib(static_cast<double>(resident_peak.load()) - start), mib(resident_after[0]),
        mib(resident_after[1]), mib(resident_after[2]), mib(resident_after[2] - start));
    return 0;
}

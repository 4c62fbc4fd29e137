// Puts a 200 MiB take on the relay and gets it back over loopback gRPC, against a plain copy of
// the same file, alternating; and how much the process's resident memory grows meanwhile. The
// relay runs on the real store and audio directory, served as a practice server serves it.
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/usecase/relay.hpp"
#include "infra/store/devices.hpp"
#include "infra/store/relay.hpp"
#include "infra/store/relay_blobs.hpp"
#include "infra/store/store.hpp"
#include "services/relay_server.hpp"
#include "services/relay_service.hpp"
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

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::unique_ptr<grpc::ClientContext> as(const domain::DeviceId& device) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata("authorization", "Bearer " + device.text());
    return context;
}

void put(v1::Relay::Stub& stub, const domain::DeviceId& from, const domain::DeviceId& to,
         int round) {
    auto context = as(from);
    v1::PutAudioResponse response;
    auto writer = stub.PutAudio(context.get(), &response);
    std::string chunk(kChunk, static_cast<char>(round));
    for (std::uint64_t sent = 0; sent < kTake; sent += kChunk) {
        v1::PutAudioRequest message;
        if (sent == 0) {
            message.set_peer_id(to.text());
            message.set_report_id("report");
            message.set_take_id("take");
            message.set_digest("digest");
            message.set_total_bytes(kTake);
        }
        message.set_sealed(chunk.data(), std::min<std::uint64_t>(kChunk, kTake - sent));
        writer->Write(message);
    }
    writer->WritesDone();
    if (auto status = writer->Finish(); !status.ok()) {
        throw std::runtime_error("put: " + status.error_message());
    }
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
    if (auto status = reader->Finish(); !status.ok() || got != kTake) {
        throw std::runtime_error("get: " + status.error_message());
    }
}

void plain_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fixed-mmap") {
            // Every buffer of 128 KiB or more gets its own mapping and goes back when freed:
            // shows how much of the growth is the allocator keeping freed chunks.
            mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        } else {
            runs = std::stoi(arg);
        }
    }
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
    auto blobs = *infra::RelayBlobDirectory::create(dir / "data");
    auto handler = std::make_shared<services::RelayService>(services::RelayServicePorts{
        .hub = std::make_shared<services::RelayHub>(),
        .store = relay_store,
        .blobs = blobs,
        .devices = devices,
        .relay = std::make_shared<app::RelayUseCase>(relay_store, blobs),
    });
    services::RelayServer service(handler, std::make_shared<DeviceIdTokens>());
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    auto stub = v1::Relay::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                       grpc::InsecureChannelCredentials()));

    {
        std::ofstream source(dir / "source.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::uint64_t i = 0; i < kTake / block.size(); ++i) {
            source.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    const auto resident_before = resident_bytes();
    std::uint64_t resident_most = resident_before;
    std::vector<double> relay_ms, copy_ms;
    for (int round = 0; round < runs; ++round) {
        const auto t0 = Clock::now();
        put(*stub, a, b, round);
        const auto after_put = resident_bytes();
        get(*stub, a, b);
        const auto after_get = resident_bytes();
        resident_most = std::max({resident_most, after_put, after_get});
        std::fprintf(stderr, "after put %.1f MiB, after get %.1f MiB\n", after_put / 1048576.0,
                     after_get / 1048576.0);
        const auto t1 = Clock::now();
        plain_copy(dir / "source.bin", dir / "copy.bin");
        const auto t2 = Clock::now();
        relay_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        copy_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    server->Shutdown(std::chrono::system_clock::now());

    std::printf(
        "200 MiB take, %d runs: put+get median %.0f ms, plain copy median %.0f ms, "
        "ratio %.2f\n",
        runs, median(relay_ms), median(copy_ms), median(relay_ms) / median(copy_ms));
    std::printf("resident memory: %.1f MiB before, %.1f MiB at most, grew %.1f MiB\n",
                resident_before / 1048576.0, resident_most / 1048576.0,
                (resident_most - resident_before) / 1048576.0);
    std::filesystem::remove_all(dir);
    return 0;
}

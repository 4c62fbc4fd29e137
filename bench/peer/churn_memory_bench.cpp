// A sharing sidecar's resident memory while a paired workstation floods its peer listener with
// deliveries on connections it opens again as soon as they are closed, sampled every 100 ms before,
// during and after the flood. Beside it, the flooder's own well-behaved client and another paired
// workstation's Pings. Run inside a network namespace of its own (the sidecars announce
// themselves):
//   testing/netns/in_netns build/bench/peer/churn_memory_bench
// VELMARIN_BUILD names another build's server to compare; see bench/README.md.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_share.hpp"
#include "raw_h2.hpp"
#include "sidecar_pairing.hpp"

namespace velmarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sidecar_pairing::Owner;
using sidecar_pairing::SidecarSharing;
using testing::RawH2;

// The server of this build unless VELMARIN_BUILD names another.
const bool kBuildNamed = ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0) == 0;

int seconds_from(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : otherwise;
}

long status_kib(pid_t pid, const std::string& field) {
    const auto status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex(field + ":\\s+(\\d+)")) ? std::stol(found[1])
                                                                               : -1;
}

// The server's VmRSS and threads every 100 ms, with the time since the sampler started.
class Sampler {
  public:
    struct Sample {
        double at_s;
        long rss_kib;
        long threads;
    };

    explicit Sampler(pid_t pid)
        : pid_(pid), start_(Clock::now()), thread_([this](std::stop_token stop) { run(stop); }) {}

    double now_s() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

  private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            const Sample sample{.at_s = now_s(),
                                .rss_kib = status_kib(pid_, "VmRSS"),
                                .threads = status_kib(pid_, "Threads")};
            {
                std::lock_guard lock(mutex_);
                samples_.push_back(sample);
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    pid_t pid_;
    Clock::time_point start_;
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::jthread thread_;
};

// One connection's worth of a paired workstation's deliveries: `streams` in flight, each sent again
// as soon as the server ends it, the connection made again as soon as the server closes it.
struct ChurnCounts {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> streams{0};
};

void churn(int port, const std::string& token, int streams, const std::atomic<bool>& stop,
           ChurnCounts& counts) {
    v1::DeliverRequest request;
    request.set_report_id("flood");
    const std::string message = request.SerializeAsString();
    std::unique_ptr<RawH2> connection;
    std::uint32_t next = 1;
    std::uint64_t opened = 0;
    while (!stop) {
        if (!connection || connection->closed()) {
            try {
                connection = std::make_unique<RawH2>(
                    port, RawH2::Options{.tls = true,
                                         .connect_limit = std::chrono::milliseconds(2000),
                                         .send_limit = std::chrono::milliseconds(2000)});
            } catch (const std::runtime_error&) {
                connection.reset();
                continue;
            }
            ++counts.connections;
            next = 1;
            opened = 0;
        }
        std::string batch;
        while (opened - connection->ended() < std::uint64_t(streams)) {
            batch += RawH2::headers({.stream = next,
                                     .path = "/velmarin.v1.Handoff/Deliver",
                                     .extra = {{"authorization", "Bearer " + token}},
                                     .end_headers = true}) +
                     RawH2::message(next, message);
            next += 2;
            ++opened;
            ++counts.streams;
        }
        if ((!batch.empty() && !connection->send(batch)) || !connection->drain()) {
            continue;
        }
        std::this_thread::sleep_for(1ms);
    }
}

class ChurnMemoryBench : public SidecarSharing {};

TEST_F(ChurnMemoryBench, APeersDeliveriesOnConnectionsOpenedAgainAtOnce) {
    const int flood_seconds = seconds_from("CHURN_SECONDS", 30);
    const int after_seconds = seconds_from("CHURN_AFTER", 30);
    const int connections = seconds_from("CHURN_CONNECTIONS", 16);
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    set_peers(a_, {{"peer-b", credential}, {"peer-c", "c-calls-a"}});
    auto inbound_context = std::make_unique<grpc::ClientContext>();
    as_owner(*inbound_context, a_);
    auto reader = a_.peering->Inbound(inbound_context.get(), v1::InboundRequest());
    reader->WaitForInitialMetadata();
    Owner owner(std::move(reader), std::move(inbound_context));
    const int port = static_cast<int>(a_enabled_.bound_port());
    const pid_t pid = a_.process->pid();

    // C's own well-behaved client and B's Pings, one every 100 ms each, all along.
    std::atomic<bool> stop_calls{false};
    std::atomic<int> b_ok{0}, b_failed{0}, c_ok{0}, c_failed{0};
    const auto pinging = [&](const std::string& token, std::atomic<int>& ok,
                             std::atomic<int>& failed) {
        auto handoff = handoff_stub(port, a_.identity);
        while (!stop_calls) {
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + token);
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            v1::PingResponse response;
            (handoff->Ping(&context, v1::PingRequest(), &response).ok() ? ok : failed)++;
            std::this_thread::sleep_for(100ms);
        }
    };
    std::jthread b_pings([&] { pinging(credential, b_ok, b_failed); });
    std::jthread c_pings([&] { pinging("c-calls-a", c_ok, c_failed); });

    Sampler sampler(pid);
    std::this_thread::sleep_for(3s);
    const double flood_start = sampler.now_s();
    std::fprintf(stderr, "flood starts against pid %d\n", pid);
    ChurnCounts counts;
    std::atomic<bool> stop_flood{false};
    {
        std::vector<std::jthread> flood;
        for (int i = 0; i < connections; ++i) {
            flood.emplace_back([&] { churn(port, "c-calls-a", 16, stop_flood, counts); });
        }
        std::this_thread::sleep_for(std::chrono::seconds(flood_seconds));
        stop_flood = true;
    }
    const double flood_end = sampler.now_s();
    std::this_thread::sleep_for(std::chrono::seconds(after_seconds));
    stop_calls = true;
    const auto samples = sampler.samples();

    const auto at = [&](double t) {
        for (const auto& s : samples) {
            if (s.at_s >= t) {
                return s;
            }
        }
        return samples.back();
    };
    long idle = 0, peak = 0, peak_threads = 0;
    double peak_at = 0;
    for (const auto& s : samples) {
        if (s.at_s < flood_start) {
            idle = std::max(idle, s.rss_kib);
        } else if (s.rss_kib > peak) {
            peak = s.rss_kib;
            peak_at = s.at_s - flood_start;
        }
        peak_threads = std::max(peak_threads, s.threads);
    }
    std::printf("server %s\n", std::getenv("VELMARIN_BUILD"));
    std::printf(
        "flood %.1f s: %llu connections, %llu streams; B's Pings %d ok %d failed; C's own "
        "%d ok %d failed; %zu of C's deliveries reached A's client\n",
        flood_end - flood_start, static_cast<unsigned long long>(counts.connections.load()),
        static_cast<unsigned long long>(counts.streams.load()), b_ok.load(), b_failed.load(),
        c_ok.load(), c_failed.load(), owner.count("peer-c"));
    std::printf("RSS idle %.1f MB, peak %.1f MB at %.1f s (+%.1f MB), threads peak %ld\n",
                idle / 1024.0, peak / 1024.0, peak_at, (peak - idle) / 1024.0, peak_threads);
    for (double t : {5.0, 10.0, 20.0, 29.0}) {
        if (t < flood_end - flood_start) {
            const auto s = at(flood_start + t);
            std::printf("  flood +%4.0f s: %.1f MB, %ld threads\n", t, s.rss_kib / 1024.0,
                        s.threads);
        }
    }
    for (double t : {0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 29.0}) {
        if (t < after_seconds) {
            const auto s = at(flood_end + t);
            std::printf("  after +%4.0f s: %.1f MB (+%.1f), %ld threads\n", t, s.rss_kib / 1024.0,
                        (s.rss_kib - idle) / 1024.0, s.threads);
        }
    }
    if (const char* trace = std::getenv("CHURN_TRACE")) {
        if (FILE* out = std::fopen(trace, "w")) {
            for (const auto& s : samples) {
                std::fprintf(out, "%.2f %ld %ld\n", s.at_s - flood_start, s.rss_kib, s.threads);
            }
            std::fclose(out);
        }
    }
}

}  // namespace
}  // namespace velmarin

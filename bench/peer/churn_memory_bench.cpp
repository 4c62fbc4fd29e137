// A sharing sidecar's resident memory while a paired workstation floods its peer listener with
// deliveries, sampled every 100 ms before, during and after the flood: on connections it gives up
// once they stall and opens again at once (CHURN_MODE=reopen, the owner's client answering none of
// its deliveries), or on a few connections it keeps, each call sent again as soon as it ends
// (CHURN_MODE=resend, the owner's client refusing each at once, so that only the peer's rate
// holds them back). Beside it, the flooder's own well-behaved client, another paired
// workstation's Pings and deliveries, and joiners pairing one after another; and how many of the
// flooder's deliveries reached the owner's client each second. Run inside a network namespace of
// its own (the sidecars announce themselves):
//   testing/netns/in_netns build/bench/peer/churn_memory_bench
// VELMARIN_BUILD names another build's server to compare; see bench/README.md.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

// A's client: reads its Inbound stream all along and notes when each forwarded call came and from
// whom; answers B's deliveries at once (stored), and C's too when told to (refused, as a client
// whose disk is full would).
class AnsweringOwner {
  public:
    AnsweringOwner(v1::Peering::Stub& peering, std::string token, bool refuse_c)
        : peering_(peering), token_(std::move(token)), refuse_c_(refuse_c) {
        as_owner(context_);
        reader_ = peering_.Inbound(&context_, v1::InboundRequest());
        reader_->WaitForInitialMetadata();
        reading_ = std::thread([this] { read(); });
        answering_ = std::thread([this] { answer(); });
    }
    ~AnsweringOwner() {
        context_.TryCancel();
        reading_.join();
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        answering_.join();
    }

    // When each call forwarded from `peer` came, in seconds since `since`.
    std::vector<double> arrivals(const std::string& peer, Clock::time_point since) {
        std::lock_guard lock(mutex_);
        std::vector<double> found;
        for (const auto& [at, from] : arrived_) {
            if (from == peer) {
                found.push_back(std::chrono::duration<double>(at - since).count());
            }
        }
        return found;
    }

  private:
    void as_owner(grpc::ClientContext& context) const {
        context.AddMetadata("authorization", "Bearer " + token_);
        context.set_deadline(std::chrono::system_clock::now() + 90s);
    }

    void read() {
        v1::InboundEvent event;
        while (reader_->Read(&event)) {
            const bool answered = event.has_deliver() && (event.peer_id() == "peer-b" || refuse_c_);
            {
                std::lock_guard lock(mutex_);
                arrived_.emplace_back(Clock::now(), event.peer_id());
                if (answered) {
                    to_answer_.push_back(event);
                }
            }
            changed_.notify_all();
        }
        (void)reader_->Finish();
    }

    // Apart from the reading, so that when a call came is noted as it comes.
    void answer() {
        while (true) {
            v1::InboundEvent event;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return done_ || !to_answer_.empty(); });
                if (to_answer_.empty()) {
                    return;
                }
                event = std::move(to_answer_.front());
                to_answer_.pop_front();
            }
            grpc::ClientContext context;
            as_owner(context);
            v1::CompleteDeliveryRequest answer;
            answer.set_call_id(event.call_id());
            if (event.peer_id() == "peer-b") {
                answer.set_stored(true);
            } else {
                answer.set_refused("no room for documents");
            }
            v1::CompleteDeliveryResponse response;
            (void)peering_.CompleteDelivery(&context, answer, &response);
        }
    }

    v1::Peering::Stub& peering_;
    const std::string token_;
    const bool refuse_c_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, std::string>> arrived_;
    std::deque<v1::InboundEvent> to_answer_;
    bool done_ = false;
    std::thread reading_;
    std::thread answering_;
};

// One connection's worth of a paired workstation's deliveries: `streams` in flight, each sent again
// as soon as the server ends it, refused or answered. `reopen`: the connection is given up once the
// server has ended none of its streams for a second (or taken nothing for 2 s), as a client that
// gives up on a server slow to answer would, and made again at once; otherwise it is kept, and made
// again only when the server has closed it.
struct ChurnCounts {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> streams{0};
    std::atomic<std::uint64_t> closed_by_server{0};
};

void churn(int port, const std::string& token, int streams, bool reopen,
           const std::atomic<bool>& stop, ChurnCounts& counts) {
    v1::DeliverRequest request;
    request.set_report_id("flood");
    const std::string message = request.SerializeAsString();
    std::unique_ptr<RawH2> connection;
    std::uint32_t next = 1;
    std::uint64_t opened = 0;
    std::uint64_t ended = 0;
    auto progressed = Clock::now();
    while (!stop) {
        if (connection && reopen && Clock::now() - progressed > 1s) {
            connection.reset();
        }
        if (!connection || connection->closed()) {
            if (connection && connection->goaway_code()) {
                ++counts.closed_by_server;
            }
            try {
                RawH2::Options options{.tls = true, .connect_limit = 2000ms};
                if (reopen) {
                    options.send_limit = 2000ms;
                }
                connection = std::make_unique<RawH2>(port, options);
            } catch (const std::runtime_error&) {
                connection.reset();
                continue;
            }
            ++counts.connections;
            next = 1;
            opened = 0;
            ended = 0;
            progressed = Clock::now();
        }
        if (connection->ended() != ended) {
            ended = connection->ended();
            progressed = Clock::now();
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

// Calls of one kind made one after another: how many were answered, the slowest, and the first
// failure's status.
struct Calls {
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::atomic<long> slowest_ms{0};
    std::mutex mutex;
    std::string first_failure;

    void note(const grpc::Status& status, Clock::time_point start) {
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        long slowest = slowest_ms;
        while (ms > slowest && !slowest_ms.compare_exchange_weak(slowest, ms)) {
        }
        (status.ok() ? ok : failed)++;
        std::lock_guard lock(mutex);
        if (!status.ok() && first_failure.empty()) {
            first_failure = std::to_string(status.error_code()) + " " + status.error_message();
        }
    }
};

// The most of `times` (sorted) within any `span` seconds.
std::size_t most_within(const std::vector<double>& times, double span) {
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= span) {
            ++first;
        }
        most = std::max(most, last - first + 1);
    }
    return most;
}

class ChurnMemoryBench : public SidecarSharing {};

TEST_F(ChurnMemoryBench, APeersDeliveriesOnConnectionsOpenedAgainAtOnce) {
    const char* mode_env = std::getenv("CHURN_MODE");
    const bool reopen = mode_env == nullptr || std::string(mode_env) != "resend";
    const int flood_seconds = seconds_from("CHURN_SECONDS", 30);
    const int after_seconds = seconds_from("CHURN_AFTER", 30);
    const int connections = seconds_from("CHURN_CONNECTIONS", reopen ? 16 : 2);
    const int join_every = seconds_from("CHURN_JOIN_EVERY", 5);
    // The peer listener's opening rate for a paired workstation: its share of calls at once, and 4
    // a second more.
    constexpr double kOpenBurst = 8;
    constexpr double kOpensPerSecond = 4;
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    set_peers(a_, {{"peer-b", credential}, {"peer-c", "c-calls-a"}});
    AnsweringOwner owner(*a_.peering, a_.token, !reopen);
    const int port = static_cast<int>(a_enabled_.bound_port());
    const pid_t pid = a_.process->pid();

    // C's own well-behaved client and B's Pings, one every 100 ms each, and B's deliveries, one a
    // second, all along.
    std::atomic<bool> stop_calls{false};
    Calls b_pings, b_deliveries, c_pings;
    const auto pinging = [&](const std::string& token, Calls& calls) {
        auto handoff = handoff_stub(port, a_.identity);
        while (!stop_calls) {
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + token);
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            v1::PingResponse response;
            const auto start = Clock::now();
            calls.note(handoff->Ping(&context, v1::PingRequest(), &response), start);
            std::this_thread::sleep_for(100ms);
        }
    };
    std::jthread b_pinging([&] { pinging(credential, b_pings); });
    std::jthread c_pinging([&] { pinging("c-calls-a", c_pings); });
    std::jthread b_delivering([&] {
        auto handoff = handoff_stub(port, a_.identity);
        for (int i = 0; !stop_calls; ++i) {
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + credential);
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            v1::DeliverRequest request;
            request.set_report_id("b-" + std::to_string(i));
            v1::DeliverResponse response;
            const auto start = Clock::now();
            b_deliveries.note(handoff->Deliver(&context, request, &response), start);
            std::this_thread::sleep_for(1s);
        }
    });

    Sampler sampler(pid);
    std::this_thread::sleep_for(3s);
    const double flood_start = sampler.now_s();
    const auto flood_began = Clock::now();
    std::fprintf(stderr, "flood (%s) starts against pid %d\n", reopen ? "reopen" : "resend", pid);
    ChurnCounts counts;
    std::atomic<bool> stop_flood{false};
    // Joiners pair one after another through windows opened for them, each at its first try.
    Calls joins;
    {
        std::vector<std::jthread> flood;
        for (int i = 0; i < connections; ++i) {
            flood.emplace_back([&] { churn(port, "c-calls-a", 16, reopen, stop_flood, counts); });
        }
        std::jthread joining([&] {
            std::this_thread::sleep_for(2s);
            for (int i = 0; !stop_flood; ++i) {
                grpc::ClientContext window_context;
                auto window = open_window(a_, window_context, 120, 3);
                v1::WindowEvent event;
                if (!window->Read(&event) || !event.has_opened()) {
                    window_context.TryCancel();
                    joins.note(grpc::Status(grpc::StatusCode::UNKNOWN, "A's window did not open"),
                               Clock::now());
                    return;
                }
                const auto start = Clock::now();
                const bool paired = !join_a("joiner-" + std::to_string(i)).empty();
                joins.note(paired ? grpc::Status::OK
                                  : grpc::Status(grpc::StatusCode::UNKNOWN, "did not pair"),
                           start);
                window_context.TryCancel();
                while (window->Read(&event)) {
                }
                for (int s = 0; s < join_every && !stop_flood; ++s) {
                    std::this_thread::sleep_for(1s);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(flood_seconds));
        stop_flood = true;
    }
    const double flood_end = sampler.now_s();
    const double flood_length = flood_end - flood_start;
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
    // C's deliveries that reached A's client while the flood ran, and in its first second.
    std::vector<double> reached;
    for (double t : owner.arrivals("peer-c", flood_began)) {
        if (t >= 0 && t <= flood_length) {
            reached.push_back(t);
        }
    }
    std::vector<int> per_second(static_cast<std::size_t>(flood_length) + 1, 0);
    for (double t : reached) {
        ++per_second[static_cast<std::size_t>(t)];
    }
    std::string seconds_text;
    for (int n : per_second) {
        seconds_text += " " + std::to_string(n);
    }
    const double stated = kOpenBurst + kOpensPerSecond * flood_length;
    const auto after_burst = std::ranges::count_if(reached, [](double t) { return t >= 2; });

    std::printf("server %s, mode %s, %d connections\n", std::getenv("VELMARIN_BUILD"),
                reopen ? "reopen (owner answers none of C's)" : "resend (owner refuses C's)",
                connections);
    std::printf(
        "flood %.1f s: %llu connections made (%llu after the server closed one), %llu streams\n",
        flood_length, static_cast<unsigned long long>(counts.connections.load()),
        static_cast<unsigned long long>(counts.closed_by_server.load()),
        static_cast<unsigned long long>(counts.streams.load()));
    std::printf(
        "B's Pings %d ok %d failed (slowest %ld ms); B's deliveries %d ok %d failed "
        "(slowest %ld ms); C's own Pings %d ok %d failed\n",
        b_pings.ok.load(), b_pings.failed.load(), b_pings.slowest_ms.load(), b_deliveries.ok.load(),
        b_deliveries.failed.load(), b_deliveries.slowest_ms.load(), c_pings.ok.load(),
        c_pings.failed.load());
    std::printf(
        "joiners during the flood: %d paired at their first try, %d did not (slowest %ld "
        "ms)\n",
        joins.ok.load(), joins.failed.load(), joins.slowest_ms.load());
    std::printf(
        "C's deliveries that reached A's client: %zu in %.1f s (stated rate: at most %.0f = %.0f "
        "+ %.0f/s); most in any 1 s %zu, in any 5 s %zu; %.2f/s from 2 s on\n",
        reached.size(), flood_length, stated, kOpenBurst, kOpensPerSecond, most_within(reached, 1),
        most_within(reached, 5), flood_length > 2 ? double(after_burst) / (flood_length - 2) : 0.0);
    std::printf("  each second:%s\n", seconds_text.c_str());
    std::printf("RSS idle %.1f MB, peak %.1f MB at %.1f s (+%.1f MB), threads peak %ld\n",
                idle / 1024.0, peak / 1024.0, peak_at, (peak - idle) / 1024.0, peak_threads);
    for (double t : {5.0, 10.0, 20.0, 29.0}) {
        if (t < flood_length) {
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
    EXPECT_EQ(b_pings.failed, 0) << b_pings.first_failure;
    EXPECT_EQ(b_deliveries.failed, 0) << b_deliveries.first_failure;
    EXPECT_EQ(joins.failed, 0) << joins.first_failure;
    EXPECT_GT(joins.ok, 0);
    EXPECT_LE(double(reached.size()), stated);
    EXPECT_LE(peak - idle, 64 * 1024);
}

}  // namespace
}  // namespace velmarin

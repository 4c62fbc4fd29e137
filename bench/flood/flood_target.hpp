#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_h2.hpp"
#include "server_process.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/peering.grpc.pb.h"

// The server a flood is aimed at, what it holds meanwhile, and a workstation of its own calling it
// all along.
namespace velmarin::bench {

// The method a stranger's flood calls on a practice server or a sidecar.
inline constexpr const char* kIntroduce = "/velmarin.v1.Session/Introduce";

using Clock = std::chrono::steady_clock;

// A flood is stopped once the server holds more than this (3 GB)...
inline constexpr long kRssStopKib = 3'000'000'000L / 1024;
// ...and the server killed if what it had taken in before the stop carries it past this (5 GB).
inline constexpr long kRssKillKib = 5'000'000'000L / 1024;

// The installed model a workstation must always see listed.
inline constexpr const char* kInstalledModel = "bench-installed";

struct Sample {
    long threads = 0;
    long rss_kib = 0;
    long descriptors = 0;
};
// The server's figures now; its descriptors only when asked (they take a listing).
Sample sample(pid_t pid, bool with_descriptors = true);
std::string mb(long kib);

// Reads the server's threads and memory every 50 ms, its descriptors every 250 ms, keeps the
// peaks since the last reset, raises `over_limit` once the memory passes kRssStopKib, and kills
// the server once it passes kRssKillKib.
class Sampler {
  public:
    explicit Sampler(pid_t pid);
    ~Sampler();
    Sample peak_and_reset();
    const std::atomic<bool>& over_limit() const { return over_limit_; }
    bool killed() const { return killed_; }

  private:
    void run();
    pid_t pid_;
    std::mutex mutex_;
    Sample peak_;
    std::atomic<bool> over_limit_{false};
    std::atomic<bool> killed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where a flood's connections go, and how they connect: from any loopback address, with any
// settings, never following the protocol's limits unless asked to.
struct Endpoint {
    int port = 0;
    testing::RawH2::Options options;
};

struct TargetOptions {
    // "practice" over TLS, "plain" (--insecure-no-tls), "sidecar", or "peer": a sharing sidecar
    // whose peer listener the floods go to.
    std::string server = "practice";
    std::map<std::string, std::string> env;
    // Run under prlimit with this many descriptors, soft and hard.
    std::optional<unsigned> open_files;
};

// The server under attack, and a workstation of it that holds a token.
class Target {
  public:
    explicit Target(const TargetOptions& options);
    ~Target();

    pid_t pid() const { return process_->pid(); }
    // Where the workstation calls.
    int port() const { return port_; }
    bool tls() const { return options_.server == "practice"; }
    // Where the floods go: the peer listener of a sharing sidecar, else the workstations' port.
    // From `source`, a loopback address; none: 127.0.0.1.
    Endpoint attack(std::optional<std::string> source = std::nullopt) const;
    // A method a stranger may call there, and the message of one request of it whose answer
    // carries a message: Session/Introduce, or on a peer listener a Pair hello into the open
    // window.
    std::string_view attack_path() const;
    const std::string& attack_request() const { return attack_request_; }

    // A call that needs the workstation's token, on a connection of its own unless `stub` given.
    grpc::Status server_info(v1::Catalog::Stub* stub = nullptr) const;
    // ListModels; `installed` tells whether the installed model was among the models.
    grpc::Status list_models(v1::Catalog::Stub& stub, bool& installed) const;
    std::shared_ptr<grpc::Channel> channel() const;

  private:
    std::string enrol() const;
    void share();

    TargetOptions options_;
    e2e::TempDir dir_;
    std::string ca_pem_;
    std::string enrolment_code_;
    std::optional<e2e::ServerProcess> process_;
    int port_ = 0;
    int peer_port_ = 0;
    std::string token_;
    std::string attack_request_;
    // The pairing window a peer target keeps open, so a Pair hello draws a challenge.
    std::unique_ptr<grpc::ClientContext> window_context_;
    std::unique_ptr<v1::Peering::Stub> peering_;
    std::unique_ptr<grpc::ClientReader<v1::WindowEvent>> window_;
};

// The workstation's calls while a case runs: GetServerInfo and ListModels in turn on the
// connection it holds, one every 100 ms, each with a 2 s deadline, counted by phase.
class Workstation {
  public:
    struct Summary {
        int calls = 0;
        int ok = 0;
        double p99_ms = 0;
        int listings_ok = 0;
        int listed_without_model = 0;
    };

    explicit Workstation(const Target& target);
    ~Workstation();
    // Calls from now on count in phase `phase` (0: during the flood, 1: after it).
    void set_phase(int phase) { phase_ = phase; }
    Summary summary(int phase);

  private:
    struct Call {
        int phase;
        bool ok;
        double ms;
        bool listing;
        bool listed_without_model;
    };
    void run();

    const Target& target_;
    std::unique_ptr<v1::Catalog::Stub> stub_;
    std::atomic<int> phase_{0};
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velmarin::bench

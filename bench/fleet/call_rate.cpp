// One workstation's ListModels calls back to back: the calls a second it gets on one channel
// from one thread, and on 16 channels from 4 threads each; and a call paced every 62.5 ms, for
// what the server adds to one call. Runs by hand (bench/README.md, "call_rate").
//
//   build/bench/fleet/call_rate [--target practice | sidecar] [--seconds S]
//       [--server PATH]...
//
// Each --server (default: the build's own) is started in turn, so builds are compared in the
// same run: a practice server over TLS with an enrolled workstation, or a sidecar with its token.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmarin::e2e::ServerProcess;
using velmarin::e2e::TempDir;
namespace v1 = velmarin::v1;

constexpr const char* kDatabaseKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kSidecarToken = "call-rate-sidecar-token";

struct Options {
    std::string target = "practice";
    double seconds = 5;
    std::vector<std::string> servers;
};

// A server started for the measurement, and the token its workstation calls with.
class Target {
  public:
    Target(const Options& options, const std::string& server)
        : practice_(options.target == "practice") {
        // ServerProcess starts $VELMARIN_BUILD/src/server/velmarin-server.
        ::setenv("VELMARIN_BUILD",
                 std::filesystem::path(server).parent_path().parent_path().parent_path().c_str(),
                 1);
        const auto data = dir_.path() / "data";
        std::filesystem::create_directories(dir_.path() / "models");
        std::vector<std::string> arguments{"--data-dir",  data.string(),
                                           "--model-dir", (dir_.path() / "models").string(),
                                           "--bind",      "127.0.0.1:0"};
        std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
        if (practice_) {
            prepare_practice(data);
            arguments.insert(arguments.end(), {"--admin", ""});
            env["VELMARIN_DB_KEY"] = kDatabaseKey;
        } else {
            arguments.insert(arguments.begin(), "--sidecar");
            env["VELMARIN_SIDECAR_TOKEN"] = kSidecarToken;
        }
        process_.emplace(arguments, env, dir_.path() / "stderr.txt");
        const auto line = process_->read_line(60s);
        const auto ready = line ? velmarin::e2e::parse_readiness(*line) : std::nullopt;
        if (!ready) {
            throw std::runtime_error("the server did not start: " +
                                     velmarin::e2e::read_file(dir_.path() / "stderr.txt"));
        }
        port_ = ready->port;
        token_ = practice_ ? enrol() : kSidecarToken;
    }

    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        const auto address = "127.0.0.1:" + std::to_string(port_);
        if (!practice_) {
            return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                             arguments);
        }
        arguments.SetSslTargetNameOverride("localhost");
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = ca_;
        return grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), arguments);
    }

    const std::string& token() const { return token_; }

  private:
    void prepare_practice(const std::filesystem::path& data) {
        auto store = velmarin::infra::open_store(data, kDatabaseKey);
        if (!store) {
            throw std::runtime_error("the store cannot be opened");
        }
        velmarin::infra::AdminPasswordStore password(
            *store, std::make_shared<velmarin::app::SystemClock>());
        if (!password.set("a long enough password")) {
            throw std::runtime_error("no administrator password");
        }
        auto deployment =
            velmarin::infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        if (!deployment) {
            throw std::runtime_error("no deployment");
        }
        ca_ = (*deployment)->ca_certificate();
        code_ = (*deployment)->enrolment_code();
    }

    std::string enrol() const {
        auto session = v1::Session::NewStub(channel());
        grpc::ClientContext enrolling;
        v1::EnrollRequest enroll;
        enroll.set_enrolment_code(code_);
        enroll.set_hwid("hw-call-rate");
        v1::EnrollResponse enrolled;
        if (auto status = session->Enroll(&enrolling, enroll, &enrolled); !status.ok()) {
            throw std::runtime_error("enrolment refused: " + status.error_message());
        }
        grpc::ClientContext signing_in;
        v1::AuthenticateRequest authenticate;
        authenticate.set_device_id(enrolled.device_id());
        authenticate.set_device_secret(enrolled.device_secret());
        v1::AuthenticateResponse signed_in;
        if (auto status = session->Authenticate(&signing_in, authenticate, &signed_in);
            !status.ok()) {
            throw std::runtime_error("sign-in refused: " + status.error_message());
        }
        return signed_in.access_token();
    }

    bool practice_;
    TempDir dir_;
    std::optional<ServerProcess> process_;
    int port_ = 0;
    std::string ca_;
    std::string code_;
    std::string token_;
};

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long failed = 0;
};

// ListModels from `threads` threads on each of `channels` channels, back to back (or each
// thread one call every `pace`), for a second and then `seconds` counted.
Figures measure(const Target& target, int channels, int threads, double seconds,
                std::optional<std::chrono::microseconds> pace = std::nullopt) {
    std::vector<std::unique_ptr<v1::Catalog::Stub>> stubs;
    for (int i = 0; i < channels; ++i) {
        stubs.push_back(v1::Catalog::NewStub(target.channel()));
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + target.token());
        v1::ListModelsResponse response;
        stubs.back()->ListModels(&context, {}, &response);  // connected before the clock starts
    }
    std::mutex mutex;
    std::vector<double> times;
    std::atomic<long> failed{0};
    std::string failure;
    // The first second is not counted: what a client may open at once is spent by then, and the
    // figures are the rate it keeps.
    const auto began = Clock::now() + 1s;
    const auto until = began + std::chrono::duration<double>(seconds);
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < channels; ++c) {
            for (int t = 0; t < threads; ++t) {
                callers.emplace_back([&, stub = stubs[std::size_t(c)].get()] {
                    std::vector<double> own;
                    auto next = Clock::now();
                    while (Clock::now() < until) {
                        if (pace) {
                            std::this_thread::sleep_until(next);
                            next += *pace;
                        }
                        grpc::ClientContext context;
                        context.AddMetadata("authorization", "Bearer " + target.token());
                        context.set_deadline(std::chrono::system_clock::now() + 20s);
                        v1::ListModelsResponse response;
                        const auto start = Clock::now();
                        const auto status = stub->ListModels(&context, {}, &response);
                        if (start >= began) {
                            own.push_back(
                                std::chrono::duration<double, std::milli>(Clock::now() - start)
                                    .count());
                        }
                        if (!status.ok()) {
                            ++failed;
                            std::lock_guard lock(mutex);
                            failure = status.error_message();
                        }
                    }
                    std::lock_guard lock(mutex);
                    times.insert(times.end(), own.begin(), own.end());
                });
            }
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "%ld calls failed, the last: %s\n", long(failed), failure.c_str());
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double p) {
        return times.empty() ? 0.0
                             : times[std::min(times.size() - 1, std::size_t(p * times.size()))];
    };
    return {.per_second = double(times.size()) / seconds,
            .p50_ms = at(0.5),
            .p99_ms = at(0.99),
            .failed = failed};
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--target") {
            options.target = argv[i + 1];
        } else if (flag == "--seconds") {
            options.seconds = std::atof(argv[i + 1]);
        } else if (flag == "--server") {
            options.servers.emplace_back(argv[i + 1]);
        } else {
            throw std::runtime_error("unknown option " + flag);
        }
    }
    if (options.servers.empty()) {
        options.servers.push_back(std::string(VELMARIN_DEFAULT_BUILD) +
                                  "/src/server/velmarin-server");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto options = parse(argc, argv);
        std::printf(
            "| server | %s: 1 channel calls/s (p50 / p99 ms) | 16 channels x 4 threads "
            "calls/s (p50 / p99 ms) | paced every 62.5 ms p50 / p99 ms | failed |\n",
            options.target.c_str());
        std::printf("|---|---|---|---|---|\n");
        for (const auto& server : options.servers) {
            const Target target(options, server);
            const auto one = measure(target, 1, 1, options.seconds);
            const auto many = measure(target, 16, 4, options.seconds);
            const auto paced = measure(target, 1, 1, options.seconds, 62'500us);
            std::printf("| %s | %.0f (%.2f / %.2f) | %.0f (%.2f / %.2f) | %.2f / %.2f | %ld |\n",
                        server.c_str(), one.per_second, one.p50_ms, one.p99_ms, many.per_second,
                        many.p50_ms, many.p99_ms, paced.p50_ms, paced.p99_ms,
                        one.failed + many.failed + paced.failed);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}

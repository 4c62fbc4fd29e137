#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "raw_h2.hpp"
#include "sidecar_pairing.hpp"

// A sharing workstation's peer listener takes connections from every interface without a
// credential: a stranger making it reset streams is closed, and the paired workstation is served.
namespace velmarin {
namespace {

using namespace std::chrono_literals;
using sidecar_pairing::SidecarSharing;
using testing::RawH2;

long status_field(pid_t pid, const std::string& field) {
    const auto status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex(field + ":\\s+(\\d+)")) ? std::stol(found[1])
                                                                               : -1;
}

TEST_F(SidecarSharing, ResetsThePeerListenerIsMadeToSendCloseTheClient) {
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    const int port = static_cast<int>(a_enabled_.bound_port());
    const pid_t pid = a_.process->pid();
    const long idle_kib = status_field(pid, "VmRSS");
    // Stops once the sidecar passes 3 GB, so an unbounded one cannot take the machine's memory.
    const auto too_big = [&] { return status_field(pid, "VmRSS") > 3L * 1024 * 1024; };
    std::atomic<int> closed{0};
    std::atomic<int> unbounded{0};
    // HEADERS and a DATA frame with the PADDED flag, which gRPC resets itself; two connections
    // from one address (not the paired workstation's), each reconnecting once closed.
    const auto flood = [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !too_big()) {
            std::unique_ptr<RawH2> connection;
            try {
                connection = std::make_unique<RawH2>(
                    port, RawH2::Options{.tls = true, .source = "127.0.3.1"});
            } catch (const std::runtime_error&) {
                continue;
            }
            bool cut = false;
            for (std::uint32_t stream = 1; stream < 2 * 20'000 && !cut && !too_big();) {
                std::string batch;
                for (int i = 0; i < 50; ++i, stream += 2) {
                    batch += RawH2::headers(stream, "/velmarin.v1.Handoff/Ping", true) +
                             RawH2::message(stream, {}, true);
                }
                cut = !connection->send(batch);
            }
            // The relay may not have read all of it yet, while the other connection is served.
            if (!cut && !connection->wait_closed(30s)) {
                ++unbounded;
                return;
            }
            ++closed;
        }
    };
    std::thread second(flood);
    flood();
    second.join();
    EXPECT_EQ(unbounded, 0) << "connections that opened 20,000 streams the server reset";
    EXPECT_GE(closed, 2);
    EXPECT_EQ(ping(port, a_.identity, credential), grpc::StatusCode::OK);
    EXPECT_LT(status_field(pid, "VmHWM"), idle_kib + 300 * 1024);
}

}  // namespace
}  // namespace velmarin

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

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
    // HEADERS and a DATA frame with the PADDED flag, which gRPC resets itself; two connections
    // from one address (not the paired workstation's), each reconnecting once closed.
    const auto flood = server_resets_flood(port, RawH2::Options{.tls = true, .source = "127.0.3.1"},
                                           "/velmarin.v1.Handoff/Ping", too_big);
    EXPECT_EQ(flood.unbounded, 0) << "connections that opened 20,000 streams the server reset";
    EXPECT_GE(flood.closed, 2);
    EXPECT_EQ(ping(port, a_.identity, credential), grpc::StatusCode::OK);
    EXPECT_LT(status_field(pid, "VmHWM"), idle_kib + 300 * 1024);
}

}  // namespace
}  // namespace velmarin

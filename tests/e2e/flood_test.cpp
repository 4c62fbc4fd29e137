#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "flooded_server.hpp"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

constexpr const char* kSidecarToken = "flood-test-sidecar-token";
constexpr const char* kIntroduce = "/velmarin.v1.Session/Introduce";

// The server floods are sent to, with a workstation's token: one enrolled with a practice
// server, or the sidecar's own.
class Flooded : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(kSidecarToken));
        if (practice()) {
            enrol();
        } else {
            token_ = kSidecarToken;
        }
    }

    void enrol() {
        SignedInWorkstation workstation;
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
        token_ = workstation.token;
    }

    // A call that needs the workstation's token, on a connection of its own.
    grpc::Status server_info() const {
        auto catalog = v1::Catalog::NewStub(channel());
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token_);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        v1::ServerInfo info;
        return catalog->GetServerInfo(&context, {}, &info);
    }

    // Sends `batch(n)` for n = 0, 1, ... on a connection of its own from `from` until the server
    // closes it or `batches` have gone; whether the server closed it.
    bool flood(const std::function<std::string(std::uint32_t)>& batch, std::uint32_t batches,
               const std::string& from) {
        RawH2 connection(port_, practice(), from.c_str());
        for (std::uint32_t n = 0; n < batches; ++n) {
            if (!connection.send(batch(n))) {
                return true;
            }
        }
        return connection.wait_closed(velmarin::testing::kEventLimit);
    }

    std::string token_;
};

// Each flood is cut off long before it ends, by closing its connection; the server's memory stays
// near its idle figure, and the workstation is served throughout.
TEST_P(Flooded, ResetsAndEndlessHeaderBlocksCloseTheirConnection) {
    ASSERT_TRUE(server_info().ok());
    const long idle_kib = status_field(server_->pid(), "VmRSS");
    const auto resets = [](std::uint32_t n) {
        std::string bytes;
        for (std::uint32_t i = 0; i < 100; ++i) {
            const auto stream = 1 + 2 * (100 * n + i);
            bytes += RawH2::headers(stream, kIntroduce, true) + RawH2::rst_stream(stream);
        }
        return bytes;
    };
    const auto endless = [](std::uint32_t n) {
        return n == 0 ? RawH2::headers(1, kIntroduce, false) : RawH2::continuation(1, 16384);
    };
    // Several connections one after another, as a flood that reconnects from addresses of its
    // own (one that came straight back from the same address would be slowed): up to 100,000
    // resets or 64 MiB of one header block each.
    for (int round = 0; round < 5; ++round) {
        const auto from = [&](int k) { return "127.0.3." + std::to_string(2 * round + k + 1); };
        EXPECT_TRUE(flood(resets, 1000, from(0))) << "resets, round " << round;
        EXPECT_TRUE(flood(endless, 4096, from(1))) << "header block, round " << round;
    }
    const auto served = server_info();
    EXPECT_TRUE(served.ok()) << served.error_message();
    // Generous, for a loaded machine: the floods unchecked took gigabytes.
    EXPECT_LT(status_field(server_->pid(), "VmHWM"), idle_kib + 200 * 1024);
    EXPECT_NE(read_file(dir_.path() / "stderr.txt")
                  .find("a client's connection was closed for flooding the server"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, Flooded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });

}  // namespace
}  // namespace velmarin::e2e

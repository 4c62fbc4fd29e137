#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Frames that open nothing, past what any client sends, and frames the transport would end the
// connection for without a word: the gate ends each connection first, with a GOAWAY that says why.
TEST_P(Flooded, FramesThatOpenNothingAndFramesNoClientSendsAreClosedWithAReason) {
    const auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                          std::string payload) {
        const auto n = payload.size();
        return std::string{char(n >> 16),      char(n >> 8),      char(n),
                           char(type),         char(flags),       char(stream >> 24),
                           char(stream >> 16), char(stream >> 8), char(stream)} +
               payload;
    };
    const auto times = [](int count, const std::string& one) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += one;
        }
        return out;
    };
    std::string entries;
    for (int i = 0; i < 2730; ++i) {
        entries += std::string{0, 0x1, 0, 0, 0x10, 0};
    }
    const std::string watch = "/grpc.health.v1.Health/Watch";
    // A header list of 13 KiB once decoded: gRPC takes 8 KiB, as it announces.
    std::vector<std::pair<std::string, std::string>> padding(100, {"x-pad", std::string(100, 'p')});
    struct Case {
        std::string name;
        // The first batch, then the rest, each sent again and again.
        std::string first;
        std::string again;
        std::uint32_t code;
        std::string_view reason;
    };
    const Case cases[] = {
        {.name = "empty frames of an unknown type",
         .first = "",
         .again = times(1000, frame(0xfa, 0, 0, "")),
         .code = 0xb,
         .reason = "frames of no use to the server sent faster than any client sends them"},
        {.name = "SETTINGS of 16 KiB",
         .first = "",
         .again = frame(0x4, 0, 0, entries),
         .code = 0xb,
         .reason = "settings sent faster than any client sends them"},
        {.name = "PINGs",
         .first = "",
         .again = times(1000, frame(0x6, 0, 0, std::string(8, 'p'))),
         .code = 0xb,
         .reason = "pings sent faster than any client sends them"},
        {.name = "WINDOW_UPDATE +1",
         .first = "",
         .again = times(1000, RawH2::window_update(0, 1)),
         .code = 0xb,
         .reason = "window updates sent faster than any client sends them"},
        {.name = "empty DATA on a finished stream",
         .first = RawH2::call(1, kIntroduce),
         .again = times(1000, frame(0x0, 0, 1, "")),
         .code = 0xb,
         .reason = "data outside any open request sent faster than any client sends it"},
        {.name = "a window update of nothing",
         .first = RawH2::window_update(0, 0),
         .again = "",
         .code = 0x1,
         .reason = "a window update of nothing"},
        {.name = "header blocks on a Watch whose request has ended",
         .first = RawH2::call(1, watch),
         .again = RawH2::headers(1, watch, true),
         .code = 0x1,
         .reason = "a header block on a stream whose request has ended"},
        {.name = "a second header block that ends nothing",
         .first = RawH2::headers(1, kIntroduce, true),
         .again = RawH2::headers(1, kIntroduce, true),
         .code = 0x1,
         .reason = "a second header block on a stream that does not end its request"},
        {.name = "a header list larger than the server takes",
         .first = RawH2::headers(
             {.stream = 1, .path = kIntroduce, .extra = padding, .end_stream = true}),
         .again = "",
         .code = 0xb,
         .reason = "a header block beyond the size any client sends"},
        {.name = "a frame larger than the server takes (4 MiB), its head",
         .first = RawH2::headers(1, kIntroduce, true),
         .again = frame(0x0, 0, 1, "").replace(0, 3, std::string{0x40, 0, 0}) + "xyz",
         .code = 0x6,
         .reason = "a frame of a size no client sends"},
    };
    int address = 10;
    for (const auto& c : cases) {
        RawH2 connection(port_, practice(), ("127.0.3." + std::to_string(address++)).c_str());
        const auto start = std::chrono::steady_clock::now();
        // The server's SETTINGS first, as a client reads them before it relies on them.
        ASSERT_TRUE(velmarin::testing::wait_until([&] {
            connection.drain();
            return connection.received() > 0;
        })) << c.name;
        bool sending = connection.send(c.first);
        // Until the server's GOAWAY: what the client sends after it may reset the connection
        // before the GOAWAY is read.
        for (int n = 0; sending && !c.again.empty() && !connection.goaway_code() && n < 10'000;
             ++n) {
            sending = connection.send(c.again);
        }
        EXPECT_TRUE(connection.wait_closed(velmarin::testing::kEventLimit)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
        EXPECT_EQ(connection.goaway_code(), c.code) << c.name;
        EXPECT_EQ(connection.goaway_reason(), c.reason) << c.name;
    }
    const auto served = server_info();
    EXPECT_TRUE(served.ok()) << served.error_message();
}

INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, Flooded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });

}  // namespace
}  // namespace velmarin::e2e

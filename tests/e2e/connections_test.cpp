#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "flooded_server.hpp"
#include "infra/identity/deployment.hpp"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

// A limit on open files low enough that a few hundred connections would take every descriptor
// the server has, were they not bounded.
constexpr unsigned kOpenFiles = 512;
constexpr int kIdleMs = 2000;
// Clients on loopback addresses of their own: 127.0.0.1, the workstation's, among them.
constexpr int kClients = 6;

std::string client_address(int n) {
    return "127.0.0." + std::to_string(1 + n % kClients);
}

// What the server holds, for the test's log and its bounds.
struct Held {
    long descriptors = 0;
    long threads = 0;
    long rss_kib = 0;
};

Held held_by(pid_t pid) {
    Held held;
    const auto proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         it != std::filesystem::directory_iterator(); ++it) {
        ++held.descriptors;
    }
    const auto status = read_file(proc + "/status");
    std::smatch found;
    if (std::regex_search(status, found, std::regex("Threads:\\s+(\\d+)"))) {
        held.threads = std::stol(found[1]);
    }
    if (std::regex_search(status, found, std::regex("VmRSS:\\s+(\\d+)"))) {
        held.rss_kib = std::stol(found[1]);
    }
    return held;
}

std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.descriptors << " descriptors, " << held.threads << " threads, "
               << held.rss_kib / 1024 << " MiB resident";
}

// A TCP connection that sends the first bytes of a TLS ClientHello and no more.
class HalfHello {
  public:
    HalfHello(int port, const std::string& from) {
        fd_ = velmarin::testing::connect_from(port, from);
        if (fd_ >= 0) {
            static constexpr char kHello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
            ::send(fd_, kHello, sizeof kHello - 1, MSG_NOSIGNAL);
        }
    }
    ~HalfHello() { ::close(fd_); }
    HalfHello(const HalfHello&) = delete;
    HalfHello& operator=(const HalfHello&) = delete;

  private:
    int fd_ = -1;
};

// A practice server over TLS with its connection bounds lowered and an enrolled workstation.
class Connections : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto data = dir_.path() / "data";
        ASSERT_NO_FATAL_FAILURE(store_practice(data, deployment_));
        server_.emplace(std::vector<std::string>{"--data-dir", data.string(), "--bind",
                                                 "127.0.0.1:0", "--admin", ""},
                        std::map<std::string, std::string>{
                            {"NO_COLOR", "1"},
                            {"VELMARIN_DB_KEY", kDatabaseKey},
                            {"VELMARIN_TEST_CONNECTION_IDLE_MS", std::to_string(kIdleMs)},
                        },
                        dir_.path() / "stderr.txt", kOpenFiles);
        const auto line = server_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
        SignedInWorkstation workstation;
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
        token_ = workstation.token;
        std::smatch found;
        const auto log = read_file(dir_.path() / "stderr.txt");
        ASSERT_TRUE(std::regex_search(log, found, std::regex(" in_all=(\\d+)"))) << log;
        in_all_ = std::stoi(found[1]);
        ASSERT_TRUE(std::regex_search(log, found, std::regex(" waiting=(\\d+)"))) << log;
        waiting_ = std::stoi(found[1]);
    }

    std::shared_ptr<grpc::Channel> channel() const {
        return own_connection(port_, deployment_.get());
    }

    // A call that needs the workstation's token, on `over` or else a connection of its own, as
    // a stock client makes it: a connection refused fails the call.
    grpc::Status server_info(std::shared_ptr<grpc::Channel> over = nullptr) const {
        auto catalog = v1::Catalog::NewStub(over ? over : channel());
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token_);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        v1::ServerInfo info;
        return catalog->GetServerInfo(&context, {}, &info);
    }

    Held held() const { return held_by(server_->pid()); }
    // What the listener's connections and its line of those waiting their turn hold at most.
    int descriptors_held_at_most() const {
        return in_all_ * int(server::kDescriptorsPerConnection) +
               waiting_ * int(server::kDescriptorsPerWaiting);
    }

    TempDir dir_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
    std::string token_;
    // The connections the main listener holds under the limit on open files.
    int in_all_ = 0;
    int waiting_ = 0;
};

// Connections that finish TLS and the preface and then say nothing, three times as many as the
// server holds and more than its descriptors would take, from several clients and the
// workstation's own address: the server holds no more than its bound, and the workstation
// connects and calls throughout.
TEST_F(Connections, IdleConnectionsPastTheBoundsLeaveAWorkstationItsCalls) {
    ASSERT_TRUE(server_info().ok());
    const auto before = held();
    std::vector<std::unique_ptr<RawH2>> idle;
    for (int n = 0; n < 3 * in_all_; ++n) {
        // A connection refused outright fails its handshake: the bound at work.
        try {
            idle.push_back(std::make_unique<RawH2>(port_, true, client_address(n).c_str()));
        } catch (const std::runtime_error&) {
        }
    }
    const auto during = held();
    for (int call = 0; call < 5; ++call) {
        const auto status = server_info();
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    std::cerr << "before: " << before << "\nwith " << idle.size()
              << " idle connections made: " << during << "\nafter the calls: " << held() << "\n";
    // Three descriptors for each connection held, one for each waiting its turn, and a few of the
    // server's own beside.
    EXPECT_LE(during.descriptors, before.descriptors + descriptors_held_at_most() + 16);
}

// Half-sent ClientHellos past the bound and past the descriptors, the workstation's own address
// among them, hold only places that the workstation's connections take over. Those past the
// listener's connections wait in the line and are let in by turns, a stranger's at the
// workstation's own address among them; a connection of the workstation's that comes while they
// fill the listener takes the place of one of theirs, never refused, so every call of a stock
// client is answered.
TEST_F(Connections, HalfSentHandshakesPastTheBoundsLeaveAWorkstationItsCalls) {
    ASSERT_TRUE(server_info().ok());
    const auto before = held();
    std::vector<std::unique_ptr<HalfHello>> hellos;
    for (int n = 0; n < 3 * in_all_; ++n) {
        hellos.push_back(std::make_unique<HalfHello>(port_, client_address(n)));
    }
    for (int call = 0; call < 5; ++call) {
        const auto status = server_info();
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n"
                                 << read_file(dir_.path() / "stderr.txt");
    }
    const auto during = held();
    std::cerr << "before: " << before << "\nwith " << hellos.size()
              << " half-sent handshakes: " << during << "\n";
    EXPECT_LE(during.descriptors, before.descriptors + descriptors_held_at_most() + 16);
}

// A stranger at the workstation's own address holds as many connections as the listener does,
// each with a token-free Watch under way: a new channel of the workstation's there holds nothing,
// and before its token looks like any of the address's, so it takes the place of one of the
// stranger's; a stock client's calls are answered, never refused for what its address holds.
TEST_F(Connections, StrangersCallsHeldAtTheWorkstationsAddressLeaveItsSignIn) {
    ASSERT_TRUE(server_info().ok());
    std::vector<std::unique_ptr<RawH2>> watching;
    for (int n = 0; n < in_all_; ++n) {
        try {
            watching.push_back(std::make_unique<RawH2>(port_, true, "127.0.0.1"));
            watching.back()->send(RawH2::call(1, "/grpc.health.v1.Health/Watch"));
        } catch (const std::runtime_error&) {
        }
    }
    for (int call = 0; call < 5; ++call) {
        const auto status = server_info();
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
}

// The transport ends a connection whose calls have all ended once it has been idle a while; the
// workstation's channel connects again for its next call.
TEST_F(Connections, AConnectionIdleAfterItsCallsIsEnded) {
    const auto workstation = channel();
    ASSERT_TRUE(server_info(workstation).ok());
    ASSERT_EQ(workstation->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_TRUE(workstation->WaitForStateChange(
        GRPC_CHANNEL_READY, std::chrono::system_clock::now() + velmarin::testing::kEventLimit));
    EXPECT_NE(workstation->GetState(false), GRPC_CHANNEL_READY);
    const auto status = server_info(workstation);
    EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace velmarin::e2e

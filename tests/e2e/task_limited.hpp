#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "from_address.hpp"
#include "infra/identity/deployment.hpp"
#include "server_process.hpp"

// A practice server under a task limit, as a service manager or a container would start it: as a
// user of its own, under `prlimit --nproc`, with what the tests of its threads need beside it.
namespace velmarin::e2e {

inline constexpr int kTaskLimit = 400;

// A user of this test's own: RLIMIT_NPROC counts every task of a user, so tests of other areas
// running as nobody meanwhile would count against this one's limit.
uid_t test_user();
// The command that runs what follows it as the test user under the task limit.
std::vector<std::string> as_limited_user();
int threads_of(pid_t pid);
std::size_t count_of(const std::string& text, const std::string& part);
// The admin surface's /healthz status.
int healthz(int admin_port);

// A practice server, over TLS or in the clear as the parameter says, started as a user of its own
// under a task limit of 400, with an admin address and an enrolled workstation.
class TaskLimited : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override;

    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path stderr_file() const { return dir_.path() / "stderr.txt"; }
    bool tls() const { return GetParam(); }
    std::vector<std::string> arguments() const;

    // A channel of its own connection, trusting the deployment's authority over TLS.
    std::shared_ptr<grpc::Channel> fresh_channel() const;
    std::function<std::shared_ptr<grpc::Channel>()> connect() const {
        return [this] { return fresh_channel(); };
    }
    // Channels of connections from `addresses` other loopback addresses in turn, each a client
    // of its own to the server's gate, as strangers on the network are: the gate cuts off one
    // client holding more streams than a workstation holds long before the calls' limits count.
    std::function<std::shared_ptr<grpc::Channel>()> connect_from(int addresses);

    // The workstation's calls, each on a connection of its own: trading its secret for a token,
    // and two that need the token.
    grpc::Status authenticate() const;
    grpc::Status server_info() const;
    grpc::Status list_models() const;
    grpc::Status health_check() const;

    // A figure the server logged at its start, as "name=figure"; -1 when there is none.
    int logged_figure(const std::string& name) const;

    TempDir dir_;
    std::vector<std::unique_ptr<velmarin::testing::FromAddress>> addresses_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    std::string device_id_;
    std::string device_secret_;
    std::string token_;
    int port_ = 0;
    int admin_port_ = 0;

  private:
    void enrol();
};

}  // namespace velmarin::e2e

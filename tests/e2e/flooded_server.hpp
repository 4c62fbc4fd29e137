#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/identity/deployment.hpp"
#include "server_process.hpp"

// The server the flood tests start: a practice server whose workstations can enrol, or a sidecar.
namespace velmarin::e2e {

// Stores an administrator's password and the deployment in `data`, as a practice server needs
// before a workstation can enrol; fails the test when it cannot (call it under
// ASSERT_NO_FATAL_FAILURE).
void store_practice(const std::filesystem::path& data,
                    std::shared_ptr<infra::Deployment>& deployment);

// A number from the server's /proc/<pid>/status (kB for the memory fields); -1 when it is not
// there.
long status_field(pid_t pid, const std::string& field);

// By the test's parameter, a practice server over TLS with an administrator, or a sidecar in
// plain HTTP/2 with its token.
class FloodedServer : public ::testing::TestWithParam<bool> {
  public:
    // The model start_with_tiny_model() installs.
    static constexpr const char* kTinyModel = "tiny-test";

  protected:
    bool practice() const { return GetParam(); }

    // Starts the server, with `env` and `extra` arguments beside what it needs, and waits for its
    // readiness line (call it under ASSERT_NO_FATAL_FAILURE).
    void start(const std::string& sidecar_token, std::map<std::string, std::string> env = {},
               const std::vector<std::string>& extra = {});

    // The same, with the tiny speech model as kTinyModel in a model directory of its own, over
    // the speech runtime scripts/setup built.
    void start_with_tiny_model(const std::string& sidecar_token,
                               std::map<std::string, std::string> env = {});

    // A channel of its own connection to the server.
    std::shared_ptr<grpc::Channel> channel() const;

    TempDir dir_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

}  // namespace velmarin::e2e

#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "sign_in.hpp"
#include "velmarin/v1/session.grpc.pb.h"

// A practice server started as a child process on a data directory of its own, and what a test
// needs beside it: the deployment as stored, a TLS channel that trusts only its authority, and a
// shell for the command-line tools used as independent checks.
namespace velmarin::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kDatabaseKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A channel of its own connection to a server on loopback: over TLS trusting only `deployment`'s
// authority, or in the clear when there is none.
inline std::shared_ptr<grpc::Channel> own_connection(int port,
                                                     const infra::Deployment* deployment) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const auto target = "127.0.0.1:" + std::to_string(port);
    if (deployment == nullptr) {
        return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    }
    arguments.SetSslTargetNameOverride("localhost");
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = deployment->ca_certificate();
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), arguments);
}

// Enrols a workstation over `channel` and signs it in; fails the test when either is refused
// (call it under ASSERT_NO_FATAL_FAILURE). Each hardware id is a workstation of its own.
inline void enrol_and_sign_in(const std::shared_ptr<grpc::Channel>& channel,
                              const infra::Deployment& deployment, SignedInWorkstation& out,
                              const std::string& hwid = "hw-reception") {
    auto signed_in = enrol_workstation(channel, deployment.enrolment_code(), hwid);
    ASSERT_TRUE(signed_in) << signed_in.error();
    out = *signed_in;
}

struct CommandRun {
    int status = -1;
    std::string output;  // standard output, and standard error unless it was kept apart
};

inline CommandRun run_command(const std::string& command, bool with_errors = true) {
    CommandRun run;
    FILE* pipe = ::popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PracticeServerFixture : public ::testing::Test {
  protected:
    std::vector<std::string> base_arguments() const {
        return {"--data-dir", data_dir().string(), "--admin", "", "--bind", "127.0.0.1:0"};
    }
    std::map<std::string, std::string> environment() const {
        return {{"NO_COLOR", "1"}, {"HOSTNAME", "e2e-host"}, {"VELMARIN_DB_KEY", kDatabaseKey}};
    }

    void start(const std::vector<std::string>& extra = {}) {
        auto arguments = base_arguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        start_exactly(arguments);
    }

    // Starts the server with these arguments alone and waits for its readiness line.
    void start_exactly(const std::vector<std::string>& arguments) {
        server_.emplace(arguments, environment(), dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << stderr_text();
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
    }

    // A start that must fail: its exit status, with nothing on standard output.
    std::optional<int> start_failing(const std::vector<std::string>& extra) {
        auto arguments = base_arguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_.emplace(arguments, environment(), dir_.path() / "stderr.txt");
        const auto status = server_->wait_exit(60s);
        EXPECT_EQ(server_->read_rest(1s), "") << "no readiness line";
        server_.reset();
        return status;
    }

    void stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(30s), 0);
        server_.reset();
    }

    // The command line of a one-shot command on this data directory, for run_command.
    std::string one_shot(const std::vector<std::string>& arguments) const {
        std::string command = "env NO_COLOR=1 VELMARIN_DB_KEY=" + std::string(kDatabaseKey) + " " +
                              ServerProcess::executable().string() + " --data-dir " +
                              data_dir().string();
        for (const auto& argument : arguments) {
            command += " " + argument;
        }
        return command;
    }

    std::shared_ptr<infra::Store> open_store() const {
        auto store = infra::open_store(data_dir(), std::string(kDatabaseKey));
        EXPECT_TRUE(store) << (store ? "" : to_string(store.error()));
        return store ? *store : nullptr;
    }

    // The deployment as the server stored it (loading it writes nothing once it exists).
    std::shared_ptr<infra::Deployment> deployment() const {
        auto store = open_store();
        auto loaded = infra::Deployment::load_or_create(*store, std::chrono::system_clock::now());
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : nullptr;
    }

    std::shared_ptr<grpc::Channel> tls_channel(const std::string& ca_pem) const {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = ca_pem;
        return grpc::CreateChannel("localhost:" + std::to_string(port_),
                                   grpc::SslCredentials(options));
    }

    // Debian's python3 running a script written to the scratch directory.
    CommandRun python(const std::string& name, const std::string& script) const {
        std::ofstream(dir_.path() / name) << script;
        return run_command("/usr/bin/python3 " + (dir_.path() / name).string());
    }

    // PyJWT's verdict on a token: its header as sent, its claim names in order and its subject.
    CommandRun verify_with_pyjwt(const std::string& token, const std::string& key_pem,
                                 const std::string& audience) const {
        std::ofstream(dir_.path() / "verify-key.pem") << key_pem;
        return python(
            "verify.py",
            "import jwt, json, base64\n"
            "from cryptography.hazmat.primitives import serialization\n"
            "key = serialization.load_pem_private_key(open('" +
                (dir_.path() / "verify-key.pem").string() +
                "','rb').read(), None)\n"
                "token = '" +
                token +
                "'\n"
                "claims = jwt.decode(token, key.public_key(), algorithms=['ES256'],"
                " audience='" +
                audience +
                "')\n"
                "head = token.split('.')[0]\n"
                "print(base64.urlsafe_b64decode(head + '=' * (-len(head) % 4)).decode())\n"
                "print(json.dumps(list(claims.keys())))\n"
                "print(claims['sub'])\n");
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::string stderr_text() const { return read_file(dir_.path() / "stderr.txt"); }
    std::string log_text() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs")) {
            all += read_file(entry.path());
        }
        return all;
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

}  // namespace velmarin::e2e

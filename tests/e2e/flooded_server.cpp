/*
 * Prepares a data directory, launches the server as a child process on it and learns its port, so
 * that tests can flood a real server and read its memory use from /proc. A practice server gets a
 * store and deployment written before launch, while a sidecar gets just a token in its
 * environment. Channels can be made once start has read the readiness line, which sets the port.
 */
#include "flooded_server.hpp"

#include <chrono>
#include <map>
#include <regex>
#include <vector>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/store/store.hpp"
#include "practice_support.hpp"
#include "tiny_model.hpp"

namespace velmarin::e2e {

// Fatal assertions return from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
// `deployment` is assigned last and stays as it was if a step fails.
void store_practice(const std::filesystem::path& data,
                    std::shared_ptr<infra::Deployment>& deployment) {
    auto store = infra::open_store(data, kDatabaseKey);
    ASSERT_TRUE(store) << to_string(store.error());
    // Nothing is enrolled before the server has an administrator.
    infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
    ASSERT_TRUE(password.set("a long enough password"));
    auto loaded = infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
    ASSERT_TRUE(loaded);
    deployment = *loaded;
}

// The first number after the field's name, in the file's own unit: "VmRSS:   51200 kB" gives
// 51200. A missing field gives -1.
long status_field(pid_t pid, const std::string& field) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex(field + ":\\s+(\\d+)")) ? std::stol(found[1])
                                                                               : -1;
}

void FloodedServer::start(const std::string& sidecar_token, std::map<std::string, std::string> env,
                          const std::vector<std::string>& extra) {
    const auto data = dir_.path() / "data";
    std::vector<std::string> arguments{"--data-dir", data.string(), "--bind", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    env["NO_COLOR"] = "1";
    if (practice()) {
        ASSERT_NO_FATAL_FAILURE(store_practice(data, deployment_));
        arguments.insert(arguments.end(), {"--admin", ""});
        env["VELMARIN_DB_KEY"] = kDatabaseKey;
    } else {
        arguments.insert(arguments.begin(), "--sidecar");
        env["VELMARIN_SIDECAR_TOKEN"] = sidecar_token;
    }
    server_.emplace(arguments, env, dir_.path() / "stderr.txt");
    // Port 0 lets the system choose a free port, so the real one is known only from this line.
    const auto line = server_->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
    const auto ready = parse_readiness(*line);
    ASSERT_TRUE(ready) << *line;
    port_ = ready->port;
}

std::shared_ptr<grpc::Channel> FloodedServer::channel() const {
    return own_connection(port_, practice() ? deployment_.get() : nullptr);
}

// The model file is written first, so it is in place when the server starts.
void FloodedServer::start_with_tiny_model(const std::string& sidecar_token,
                                          std::map<std::string, std::string> env) {
    const auto models = dir_.path() / "models";
    std::filesystem::create_directories(models);
    testing::write_tiny_whisper_model(models / (std::string("ggml-") + kTinyModel + ".bin"), {});
    start(sidecar_token, std::move(env),
          {"--model-dir", models.string(), "--native-dir", native_dir().string(),
           "--no-update-check"});
}

}  // namespace velmarin::e2e

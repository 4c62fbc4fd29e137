#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/port/llm.hpp"
#include "app/port/offered_models.hpp"
#include "app/sync/named_lock.hpp"
#include "llm/child_process.hpp"
#include "llm/devices.hpp"
#include "llm/http_client.hpp"
#include "llm/private_socket.hpp"

namespace velmarin::llm {

// Half the machine's processors, at least 1; 4 when their number cannot be read.
std::uint32_t default_thread_count();

// The same for a given count of processors, 0 meaning that it could not be read.
std::uint32_t thread_count_for(unsigned parallelism);

struct InstructServerConfig {
    std::filesystem::path runtime_dir;  // holds `llama-server`; the child's working directory
    std::uint32_t gpu_layers = 0;       // on the processor only
    std::uint32_t threads = default_thread_count();
    // Where each child's private socket directory is made: the server's data directory.
    std::filesystem::path data_dir = "data";
};

// How long the child is given. Tests shorten them.
struct InstructTimings {
    std::chrono::milliseconds health = std::chrono::seconds(90);
    std::chrono::milliseconds listing = std::chrono::seconds(20);
};

// The backend a build directory stands for: "cpu" for <root>/cpu/llama, as for the speech
// runtime; the last component of any other directory; "unknown" when there is none.
std::string backend_name(const std::filesystem::path& runtime_dir);

// The instruct runtime as a `llama-server` child: at most one model at a time, started on first
// need on the device the card arrangement chose, and stopped for another model, a larger context,
// another device, or the release at shutdown. Completions run one at a time. Locks are taken in
// the order `running`, then `device`, and `device` never across a wait. A release does not wait
// behind a completion: the exchange in progress is abandoned.
//
// The child listens on a Unix socket in a directory only this server's user can enter, so no other
// account of the machine can use it or stand in for it. A runtime that cannot listen on a Unix
// socket (it exits saying it cannot bind the socket's path) listens on a port of 127.0.0.1
// instead, with a key given in its environment, for as long as it is the same file; a port taken
// between its choice and the child's bind costs a new try.
class InstructServer final : public app::InstructRuntime {
  public:
    InstructServer(InstructServerConfig config, std::shared_ptr<app::OfferedModels> offered,
                   InstructTimings timings = {});
    ~InstructServer() override;

    std::expected<app::PreparedModel, domain::InstructError> prepare(
        const domain::ModelId& model, std::uint32_t minimum_context) override;
    std::expected<app::Completion, domain::InstructError> complete(
        app::CompletionRequest request) override;
    std::expected<void, domain::InstructError> place(std::optional<domain::Card> card) override;
    void release() override;

  private:
    // Where a child listens: its private socket, or a port with a key.
    struct Listener {
        std::optional<PrivateSocket> socket;
        HttpEndpoint endpoint;
        // The socket's path, or the port: the log's `port` field.
        std::string where() const;
    };
    struct RunningModel {
        ChildProcess child;
        domain::ModelId model;
        HttpClient http;
        std::uint32_t context_size = 0;
        Listener listener;
    };
    using Slot = std::optional<RunningModel>;
    struct Launched {
        ChildProcess child;
        HttpClient http;
    };
    struct LaunchFailure {
        domain::InstructError error;
        bool exited = false;  // the child ended before it was healthy
        // It ended saying it could not bind the address it was given.
        bool refused_address = false;
    };
    // Which file the runtime is: another build put in its place is another file.
    struct RuntimeFile {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        time_t modified_s = 0;
        long modified_ns = 0;
        bool operator==(const RuntimeFile&) const = default;
    };

    std::expected<app::PreparedModel, domain::InstructError> start(Slot& slot,
                                                                   const domain::ModelId& model,
                                                                   std::uint32_t context_size);
    // One child, started and waited for until it is healthy.
    std::expected<Launched, LaunchFailure> launch(const std::filesystem::path& model_file,
                                                  std::uint32_t context_size,
                                                  const Listener& listener);
    std::expected<Launched, LaunchFailure> wait_until_healthy(ChildProcess& child,
                                                              const Listener& listener);
    std::optional<RuntimeFile> runtime_file() const;
    static void stop(RunningModel running);
    // The context size a child that died had, when it ran `model`; the slot is emptied.
    std::uint32_t forget_if_dead(Slot& slot, const domain::ModelId& model);
    const std::vector<ListedDevice>& listed_devices();
    std::vector<ListedDevice> list_devices() const;

    InstructServerConfig config_;
    std::shared_ptr<app::OfferedModels> offered_;
    InstructTimings timings_;
    app::Guarded<Slot> running_;
    app::Guarded<InstructDevice> device_;
    // Set while a release waits for the lock: a completion or start in progress gives up.
    std::atomic<bool> releasing_{false};
    // The runtime that said it could not listen on a Unix socket and then started on a port;
    // cleared by a start on a socket.
    std::optional<RuntimeFile> tcp_fallback_;  // under `running`
    std::once_flag listed_once_;
    std::vector<ListedDevice> listed_;
};

}  // namespace velmarin::llm

#pragma once

#include <grpcpp/server_context.h>

#include <optional>
#include <stop_token>
#include <thread>

namespace velmarin::services {

// The cancellation of one call: stopped when the client goes away or the process stops. The
// scheduler's wait and the decode's abort callback watch its token, so a client that leaves frees
// its queue place or its lane at once.
class CallStop {
  public:
    CallStop(grpc::ServerContext& context, std::stop_token process);
    ~CallStop();

    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    void request_stop() { source_.request_stop(); }

  private:
    struct Forward {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };

    std::stop_source source_;
    std::optional<std::stop_callback<Forward>> on_process_stop_;
    // The synchronous server says a client left only when asked; this thread asks while the
    // call runs.
    std::jthread watcher_;
};

}  // namespace velmarin::services

#pragma once

#include <grpcpp/server_context.h>

#include <functional>
#include <stop_token>
#include <thread>

namespace velmarin::services {

// The cancellation of one call: stopped when the client goes away, or when the server cancels the
// call because the drain window ran out. The scheduler's wait and the decode's abort callback watch
// its token, so a client that leaves frees its queue place or its lane at once. The process stop
// alone does not reach it: a decode already running is let finish within the drain window.
class CallStop {
  public:
    explicit CallStop(grpc::ServerContext& context);
    ~CallStop();

    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    void request_stop() { source_.request_stop(); }

  private:
    std::stop_source source_;
    // The synchronous server says a client left only when asked; this thread asks while the
    // call runs.
    std::jthread watcher_;
};

// A call's cancellation that the server's stop reaches too: for a call that waits on somebody else
// (a client's answer, a stream's next item) and has no end of its own.
class CallOrServerStop {
  public:
    CallOrServerStop(grpc::ServerContext& context, std::stop_token server_stop)
        : call_(context),
          server_stops_(std::move(server_stop),
                        std::function<void()>([this] { call_.request_stop(); })) {}

    std::stop_token token() const { return call_.token(); }

  private:
    CallStop call_;
    std::stop_callback<std::function<void()>> server_stops_;
};

}  // namespace velmarin::services

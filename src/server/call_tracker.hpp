#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "services/call_limits.hpp"

namespace velmarin::server {

// Counts the calls in progress on a listener, so the stop can wait for calls rather than for
// idle connections, which a client may hold open for as long as it likes. The calls that gRPC
// itself refuses for want of a thread are counted into `limits`' refusals, when given.
class CallTracker : public std::enable_shared_from_this<CallTracker> {
  public:
    explicit CallTracker(std::shared_ptr<services::CallLimits> limits = nullptr)
        : limits_(std::move(limits)) {}

    void begin();
    void end();
    // Counts a call that gRPC answered with its own refusal.
    void refused_by_transport();
    // True when no call is in progress by `deadline`.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

    // Makes one counting interceptor per call.
    std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor_factory();

  private:
    std::shared_ptr<services::CallLimits> limits_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t calls_ = 0;
};

}  // namespace velmarin::server

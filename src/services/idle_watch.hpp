#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace velmarin::services {

// Ends calls that make no progress for `limit`: a stream whose client neither asks nor reads
// would otherwise hold its thread, and what the call holds, for as long as the client likes. One
// thread watches every call and cancels the context of one whose time has run out, which makes
// the call's waiting Read or Write give up.
class IdleWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // A call under watch, from `watch` until it is destroyed, which the call must do before it
    // returns (its context is not touched afterwards).
    class Watched {
      public:
        Watched(Watched&& other) noexcept;
        Watched& operator=(Watched&&) = delete;
        ~Watched();

        // The call moved on: its time starts again.
        void progressed();

      private:
        friend class IdleWatch;
        Watched(IdleWatch& watch, std::uint64_t id) : watch_(&watch), id_(id) {}

        IdleWatch* watch_;
        std::uint64_t id_;
    };

    explicit IdleWatch(std::chrono::milliseconds limit);
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    Watched watch(grpc::ServerContext& context);
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    struct Entry {
        grpc::ServerContext* context;
        Clock::time_point deadline;
        bool cancelled = false;
    };

    void run(std::stop_token stop);

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 0;
    std::uint64_t added_ = 0;  // calls that joined, so the watching thread sees a new one
    std::jthread thread_;      // last: it runs over the members above
};

}  // namespace velmarin::services

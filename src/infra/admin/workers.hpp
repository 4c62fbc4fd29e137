#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "infra/admin/http.hpp"
#include "infra/admin/socket.hpp"
#include "infra/admin/surface.hpp"

namespace velmarin::infra::admin {

// A connection whose request has been read in full (or whose head grew too long), ready to be
// answered.
struct ReadConnection {
    Socket socket;
    std::optional<PeerAddress> peer;
    std::expected<AdminRequest, HeadError> read;
};

// Lets one event through per period, so a flood writes one log line, not thousands.
class OncePer {
  public:
    explicit OncePer(std::chrono::steady_clock::duration period) : period_(period) {}
    bool allow();

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::duration period_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The threads that answer admin requests. Only a connection whose request has arrived takes one,
// so clients that send slowly or nothing hold no thread. A few threads stay for the surface's
// whole life, so the probes are still answered when the process may start no more; the others
// start when every thread is busy and end after a while idle. Every thread has ended once end()
// returns, so none of them outlives what the surface reaches.
class AdminWorkers {
  public:
    // `answered` takes each socket back once its reply is written, for the lingering close.
    AdminWorkers(std::shared_ptr<const AdminSurface> surface, std::function<void(Socket)> answered);
    ~AdminWorkers();
    AdminWorkers(const AdminWorkers&) = delete;
    AdminWorkers& operator=(const AdminWorkers&) = delete;

    void start_kept_threads();
    // Queued for the next free thread; closed when the queue is full or no thread runs at all.
    void hand_over(ReadConnection connection);
    // No more connections come: what is queued is closed unanswered, the replies being written
    // are cut off, and every thread has ended when it returns. A handler still running is waited
    // for.
    void end();
    // Connections queued or being answered.
    std::size_t in_hand() const;

  private:
    // Under the lock: false when no thread could be started.
    bool start_thread(bool kept);
    void run(bool kept);
    // Under the lock: joins the threads that have ended by themselves.
    void join_ended();

    std::shared_ptr<const AdminSurface> surface_;
    std::function<void(Socket)> answered_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable thread_ended_;
    std::deque<ReadConnection> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    // The sockets being answered, so that the end can cut their replies off.
    std::set<int> serving_;
    bool closed_ = false;
    OncePer unserved_warning_{std::chrono::minutes(1)};
};

}  // namespace velmarin::infra::admin

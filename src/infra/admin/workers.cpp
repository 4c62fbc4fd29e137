#include "infra/admin/workers.hpp"

#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "app/sync/panic_report.hpp"
#include "domain/log.hpp"
#include "infra/admin/server.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kTarget = "velmarin_infra::admin";

// Requests answered at once. Each is a short piece of work or a download, never a wait for the
// client to send.
constexpr std::size_t kMaxThreads = 128;
// Kept from the start: enough for the probes when no further thread can be had.
constexpr std::size_t kKeptThreads = 2;
// Read requests waiting for a thread; past that a burst is shed, not stored.
constexpr std::size_t kMaxQueued = 512;
// A thread started for a burst ends after this long without work.
constexpr std::chrono::seconds kIdleEnd{10};

}  // namespace

bool OncePer::allow() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < period_) {
        return false;
    }
    last_ = now;
    return true;
}

AdminWorkers::AdminWorkers(std::shared_ptr<const AdminSurface> surface,
                           std::function<void(Socket)> answered)
    : surface_(std::move(surface)), answered_(std::move(answered)) {}

AdminWorkers::~AdminWorkers() {
    end();
}

void AdminWorkers::start_kept_threads() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kKeptThreads; ++i) {
        start_thread(true);
    }
}

void AdminWorkers::join_ended() {
    // An ended thread no longer needs the lock, which it gave back before this took it.
    for (auto& thread : ended_) {
        thread.join();
    }
    ended_.clear();
}

bool AdminWorkers::start_thread(bool kept) {
    join_ended();
    try {
        std::thread thread([this, kept] { run(kept); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
        ++idle_;
        return true;
    } catch (const std::system_error& error) {
        // At the process's task limit: the connections wait for a thread that runs, or go.
        if (unserved_warning_.allow()) {
            domain::log::warn(kTarget,
                              "no thread could be started for an admin connection. This is the "
                              "only line written for a minute, however many there are.",
                              {{"error", error.code().message()}});
        }
        return false;
    }
}

void AdminWorkers::hand_over(ReadConnection connection) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kMaxQueued) {
        return;
    }
    queue_.push_back(std::move(connection));
    if (queue_.size() > idle_ && threads_.size() < kMaxThreads && !start_thread(false) &&
        threads_.empty()) {
        // Nobody could ever answer them.
        queue_.clear();
        return;
    }
    work_.notify_one();
}

void AdminWorkers::end() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    queue_.clear();
    for (int fd : serving_) {
        // The thread writing to it finds the connection gone at its next send.
        ::shutdown(fd, SHUT_RDWR);
    }
    work_.notify_all();
    thread_ended_.wait(lock, [this] { return threads_.empty(); });
    join_ended();
}

std::size_t AdminWorkers::in_hand() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + serving_.size();
}

void AdminWorkers::run(bool kept) {
    // Counted idle from its start, so a burst does not start threads for work that one already
    // started would take.
    std::unique_lock lock(mutex_);
    for (;;) {
        auto has_work = [this] { return !queue_.empty() || closed_; };
        if (kept) {
            work_.wait(lock, has_work);
        } else if (!work_.wait_for(lock, kIdleEnd, has_work)) {
            break;
        }
        if (queue_.empty()) {
            break;
        }
        auto connection = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        const int fd = connection.socket.fd();
        serving_.insert(fd);
        lock.unlock();
        bool answered = false;
        app::run_catching_panics("admin connection",
                                 [&] { answered = serve_admin_connection(connection, *surface_); });
        lock.lock();
        // Out of the set before the socket can close, so the end never cuts a descriptor that
        // has been given to something else.
        serving_.erase(fd);
        if (answered && !closed_) {
            lock.unlock();
            answered_(std::move(connection.socket));
            lock.lock();
        }
        connection.socket.reset();
        ++idle_;
    }
    --idle_;
    auto self = threads_.extract(std::this_thread::get_id());
    ended_.push_back(std::move(self.mapped()));
    thread_ended_.notify_all();
}

}  // namespace velmarin::infra::admin

#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/admin/http.hpp"
#include "infra/admin/surface.hpp"

namespace velmarin::infra::admin {

// At most this many connections are served at once; further clients wait in the backlog.
inline constexpr std::size_t kMaxConnections = 128;

// A bound, listening TCP socket of the admin surface.
class AdminListener {
  public:
    // The error is the system's text.
    static std::expected<AdminListener, std::string> bind(const PeerAddress& address);

    AdminListener(AdminListener&& other) noexcept;
    AdminListener& operator=(AdminListener&& other) noexcept;
    ~AdminListener();

    int fd() const { return fd_; }
    // The address it is bound to: with port 0 asked, the port the system chose.
    const PeerAddress& local() const { return local_; }

  private:
    AdminListener(int fd, PeerAddress local) : fd_(fd), local_(local) {}

    int fd_ = -1;
    PeerAddress local_;
};

// The listener task: accepts until the stop, serving each connection on a thread of its own.
// Answers the accept error that ended it, or nothing when stopped.
std::expected<void, std::string> serve_admin_surface(AdminListener listener,
                                                     std::shared_ptr<const AdminSurface> surface,
                                                     std::stop_token stop);

// One connection: one request read within the deadline, one reply, then a lingering close.
// Owns and closes `fd`.
void serve_admin_connection(int fd, const AdminSurface& surface, std::stop_token stop);

}  // namespace velmarin::infra::admin

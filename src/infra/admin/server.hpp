#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/admin/http.hpp"
#include "infra/admin/socket.hpp"
#include "infra/admin/surface.hpp"
#include "infra/admin/workers.hpp"

namespace velmarin::infra::admin {

// Connections still sending their request (or lingering after their reply) held at once; when
// more come, the oldest is closed. None of them holds a thread.
inline constexpr std::size_t kMaxWaiting = 512;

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

// The listener task: one thread reads the requests of every connection as they arrive and hands
// each complete one to a thread that answers it. Answers the accept error that ended it, or
// nothing when stopped. A stop ends the accepting at once; connections already accepted are
// answered for two seconds more, then closed. Every thread the surface started has ended when
// this returns.
std::expected<void, std::string> serve_admin_surface(AdminListener listener,
                                                     std::shared_ptr<const AdminSurface> surface,
                                                     std::stop_token stop);

// Answers one connection whose request has been read: routes it and writes the reply, or the
// refusal of bytes that made no request to act on. True when the reply is out and the socket is
// due its lingering close; false when the write failed.
bool serve_admin_connection(ReadConnection& connection, const AdminSurface& surface);

}  // namespace velmarin::infra::admin

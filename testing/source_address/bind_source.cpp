// LD_PRELOAD=libvelmarin_bind_source.so VELMARIN_SOURCE_ADDRESS=fd00:0:0:1::7 program ...
// Binds each TCP socket of the program to VELMARIN_SOURCE_ADDRESS before it connects, so a
// client that cannot choose where it connects from (a stock gRPC channel) plays a host of its
// own on the loopback of a test's network namespace. An IPv4 address is used as such for an
// IPv4 socket and mapped (::ffff:a.b.c.d) for a dual-stack IPv6 socket that connects to a mapped
// address. Sockets of another family, datagrams and Unix sockets are left as they are.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Connect = int (*)(int, const sockaddr*, socklen_t);

Connect real_connect() {
    static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    return real;
}

bool is_stream(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

enum class Bound { Left, Done, Failed };

template <typename Address>
Bound bind_to(int fd, const Address& local) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? Bound::Done
                                                                                    : Bound::Failed;
}

// Binds `fd`, about to connect to `target`, to the source address; left as it is when the address
// does not suit the socket, or no source is set.
Bound bind_source(int fd, const sockaddr* target) {
    const char* source = std::getenv("VELMARIN_SOURCE_ADDRESS");
    if (source == nullptr || *source == '\0' || target == nullptr || !is_stream(fd)) {
        return Bound::Left;
    }
    in_addr v4{};
    in6_addr v6{};
    const bool is_v4 = ::inet_pton(AF_INET, source, &v4) == 1;
    if (target->sa_family == AF_INET && is_v4) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = v4;
        return bind_to(fd, local);
    }
    if (target->sa_family != AF_INET6) {
        return Bound::Left;
    }
    const auto* to = reinterpret_cast<const sockaddr_in6*>(target);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&to->sin6_addr);
    if (is_v4 && mapped) {
        // ::ffff:a.b.c.d
        v6.s6_addr[10] = 0xff;
        v6.s6_addr[11] = 0xff;
        std::memcpy(&v6.s6_addr[12], &v4, sizeof v4);
    } else if (is_v4 || mapped || ::inet_pton(AF_INET6, source, &v6) != 1) {
        return Bound::Left;
    }
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = v6;
    return bind_to(fd, local);
}

}  // namespace

// A source that cannot be bound fails the connection rather than let the client pass as another.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    const int saved = errno;
    if (bind_source(fd, address) == Bound::Failed) {
        return -1;
    }
    errno = saved;
    return real_connect()(fd, address, length);
}

/*
 * Works out what this machine is called and which IPv4 addresses it has on a local network. The
 * name comes from an ordered chain of sources, passed in as functions so that the order can be run
 * without the real system, and is then normalised. The addresses come from asking the kernel about
 * routes, not from listing interfaces. Nothing is cached, so each call reads the system again.
 */
#include "infra/peer/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

void drop_trailing_dots(std::string_view& text) {
    while (text.ends_with('.')) {
        text.remove_suffix(1);
    }
}

std::optional<std::string> valid(std::string text) {
    // Text that isn't UTF-8 counts as no text, so the search in sharing_host_name moves on to the
    // next source.
    if (!domain::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// A UDP "connect" sends nothing: it only asks the kernel which local address would be used.
std::optional<std::string> local_address_toward(const char* target) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The steps run in this order and stop at the first failure, which leaves found empty; the
    // socket is closed either way.
    if (::inet_pton(AF_INET, target, &to.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        const std::uint32_t host = ntohl(local.sin_addr.s_addr);
        if (host != 0 && (host >> 24) != 127) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
                found = text;
            }
        }
    }
    ::close(fd);
    return found;
}

}  // namespace

std::string normalise_host_name(std::string_view text) {
    text = domain::trim_white_space(text);
    drop_trailing_dots(text);
    // "desk.local.local." loses its dot first, then six characters twice, leaving "desk". The
    // second dot pass is for input such as "desk..local", where "desk." remains after this loop.
    while (text.ends_with(".local")) {
        text.remove_suffix(6);
    }
    drop_trailing_dots(text);
    return std::string(text);
}

HostNameSources system_host_name_sources() {
    return HostNameSources{
        .environment = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? valid(value) : std::nullopt;
        },
        .etc_hostname = []() -> std::optional<std::string> {
            std::ifstream file("/etc/hostname", std::ios::binary);
            if (!file) {
                return std::nullopt;
            }
            std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            if (file.bad()) {
                return std::nullopt;
            }
            return valid(std::move(text));
        },
        .system_host_name = []() -> std::optional<std::string> {
            std::array<char, 256> buffer{};
            if (::gethostname(buffer.data(), buffer.size()) != 0) {
                // A failure gives an empty text here, not nothing, so this last source ends the
                // chain with a value.
                return std::string();
            }
            // If the name fills the buffer without a terminating zero, end is the buffer's end and
            // nothing past it is read.
            const auto end = std::find(buffer.begin(), buffer.end(), '\0');
            return valid(std::string(buffer.begin(), end)).value_or(std::string());
        },
    };
}

std::string sharing_host_name(const HostNameSources& sources) {
    std::optional<std::string> text = sources.environment("COMPUTERNAME");
    if (!text) {
        text = sources.environment("HOSTNAME");
    }
    if (!text) {
        text = sources.etc_hostname();
    }
    if (!text) {
        text = sources.system_host_name();
    }
    return normalise_host_name(text.value_or(std::string()));
}

std::string SystemSharingHost::host_name() {
    return sharing_host_name(system_host_name_sources());
}

std::vector<std::string> SystemSharingHost::lan_addresses() {
    std::vector<std::string> addresses;
    // One target in each private IPv4 range, as each may be routed through another interface. With
    // a single default route they can all give the same address, which the search below keeps
    // once, in order of discovery.
    for (const char* target : {"10.255.255.255", "192.168.255.255", "172.31.255.255"}) {
        auto address = local_address_toward(target);
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
            addresses.push_back(std::move(*address));
        }
    }
    return addresses;
}

}  // namespace velmarin::infra

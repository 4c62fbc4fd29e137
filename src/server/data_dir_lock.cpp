#include "server/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "domain/log.hpp"
#include "infra/private_dirs.hpp"
#include "server/error_chain.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";
constexpr const char* kLockFile = "server.lock";

std::string os_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The holder's id as it wrote it, or "unknown". A holder that has just taken the lock may not have
// written it yet, so an empty file is read again a few times.
std::string holder_pid(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buffer[32] = {};
        const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
        }
        if (!text.empty() && std::ranges::all_of(text, [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "unknown";
}

}  // namespace

DataDirLock DataDirLock::take(const std::filesystem::path& data_dir) {
    if (auto error = infra::create_private_directories(data_dir)) {
        throw_with_context("create the data directory " + data_dir.string(), error.message());
    }
    const auto path = data_dir / kLockFile;
    DataDirLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd_ < 0) {
        throw_with_context("open " + path.string(), os_text(errno));
    }
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            throw StartupError("the data directory " + data_dir.string() +
                               " is in use by another velmarin-server (pid " +
                               holder_pid(lock.fd_) + ")");
        }
        throw_with_context("lock " + path.string(), os_text(errno));
    }
    // Written over the old id before the rest is cut off, so a nearly full disk, which has no
    // block to give a file emptied first, still takes it. The id only helps whoever comes
    // second: the lock holds without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(lock.fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ::ftruncate(lock.fd_, static_cast<off_t>(pid.size())) != 0) {
        log::warn(kTarget, "this server's process id could not be written beside its lock",
                  {{"path", path.string()}, {"error", os_text(errno)}});
    }
    return lock;
}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace velmarin::server

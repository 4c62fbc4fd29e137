#include "llm/private_socket.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "domain/log.hpp"

namespace velmarin::llm {

namespace {

constexpr std::string_view kTarget = "velmarin_llm::server";
constexpr std::string_view kSocketName = "llama.sock";
// After a directory's prefix: a pid of up to seven digits, "-" and six random characters.
constexpr std::size_t kNameTail = std::string_view("1234567-XXXXXX").size();

struct Place {
    std::filesystem::path parent;
    std::string prefix;  // then the server's pid, "-" and six random characters
};

bool fits(const Place& place) {
    return place.parent.native().size() + 1 + place.prefix.size() + kNameTail + 1 +
               kSocketName.size() <=
           kSocketPathLimit;
}

// The data directory when a socket under it fits an address; the temporary files' directory, with
// a prefix that names this server, when it does not.
Place place_for(const std::filesystem::path& data_dir) {
    std::error_code error;
    Place in_data_dir{.parent = std::filesystem::absolute(data_dir, error), .prefix = "llama-"};
    if (!error && fits(in_data_dir)) {
        return in_data_dir;
    }
    Place temporary{.parent = std::filesystem::temp_directory_path(error),
                    .prefix = "velmarin-llama-"};
    if (error || !fits(temporary)) {
        temporary.parent = "/tmp";
    }
    return temporary;
}

// The pid in a directory name of this kind, or 0 when the name is not one.
pid_t owner_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return 0;
    }
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) {
        return 0;
    }
    pid_t pid = 0;
    for (const char digit : name.substr(0, dash)) {
        if (digit < '0' || digit > '9' || pid > 100'000'000) {
            return 0;
        }
        pid = pid * 10 + (digit - '0');
    }
    return pid;
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool answers(const std::filesystem::path& socket_path) {
    if (socket_path.native().size() > kSocketPathLimit) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;  // unknown: left alone
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::expected<PrivateSocket, std::string> PrivateSocket::make(
    const std::filesystem::path& data_dir) {
    const auto place = place_for(data_dir);
    std::error_code error;
    std::filesystem::create_directories(place.parent, error);
    if (error) {
        return std::unexpected("create " + place.parent.string() + ": " + error.message());
    }
    // mkdtemp makes the directory 0700, with a name nobody could have taken before.
    std::string pattern =
        (place.parent / (place.prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected("create a directory in " + place.parent.string() + ": " +
                               std::system_category().message(errno));
    }
    std::filesystem::path dir(pattern);
    return PrivateSocket(dir, dir / kSocketName);
}

void PrivateSocket::remove_stale(const std::filesystem::path& data_dir) {
    const auto place = place_for(data_dir);
    std::error_code error;
    std::filesystem::directory_iterator entry(place.parent, error);
    for (const std::filesystem::directory_iterator end; !error && entry != end;
         entry.increment(error)) {
        const pid_t pid = owner_pid(entry->path().filename().native(), place.prefix);
        struct stat facts {};
        if (pid <= 0 || pid == ::getpid() || ::lstat(entry->path().c_str(), &facts) != 0 ||
            !S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid()) {
            continue;
        }
        if (process_exists(pid) || answers(entry->path() / kSocketName)) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(entry->path(), ignored);
    }
    // A data directory not made yet holds nothing stale. Any other failure leaves what was not
    // reached for the next start; the start itself goes on.
    if (error && error != std::errc::no_such_file_or_directory) {
        domain::log::warn(kTarget, "the socket directories left behind could not be listed",
                          {{"dir", place.parent.string()}, {"error", error.message()}});
    }
}

PrivateSocket::PrivateSocket(PrivateSocket&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

PrivateSocket& PrivateSocket::operator=(PrivateSocket&& other) noexcept {
    if (this != &other) {
        std::error_code ignored;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ignored);
        }
        dir_ = std::exchange(other.dir_, {});
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateSocket::~PrivateSocket() {
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool PrivateSocket::exists() const {
    struct stat facts {};
    return ::lstat(path_.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode);
}

}  // namespace velmarin::llm

/*
 * Keeps a setup code in a file of the data directory and compares offered text with it. A sound
 * file already there is reused, so the code survives a restart; otherwise the old entry is removed
 * and a fresh random code is written to a new file. Matching works on the copy in memory, so
 * removing the file does not change what an existing object accepts.
 */
#include "infra/admin/setup_code.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "domain/text_forms.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::size_t kCodeLength = 32;

// Upper-case digits do not pass, which fits the lower-case hex that random_code produces.
bool is_code(std::string_view text) {
    if (text.size() != kCodeLength) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Reads errno, so it has to run before another call can change it.
std::string system_error(const std::filesystem::path& path, std::string_view what) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// The code of a sound existing file: regular, ours, 0600, holding a code and at most a line end.
std::optional<std::string> existing_code(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes it
    // fail on a link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    // The checks use the open descriptor, so they hold for the very file that is read. The mode
    // must be exactly 0600: 0640 fails, and so does 0400.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
        info.st_uid == ::geteuid()) {
        // One byte more than a code and its line feed: a longer file fills all 34 bytes and then
        // fails the length test, even after one line feed is dropped.
        std::array<char, kCodeLength + 2> buffer{};
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            text.assign(buffer.data(), std::size_t(n));
        }
    }
    ::close(fd);
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    if (!is_code(text)) {
        return std::nullopt;
    }
    return text;
}

std::expected<std::string, std::string> random_code() {
    // Two hex digits come from each byte, so 16 bytes give the 32 characters.
    std::array<unsigned char, kCodeLength / 2> bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        // The call may deliver fewer bytes than asked, so the loop goes on from where it stopped.
        auto n = ::getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(std::string("no random bytes for the setup code: ") +
                                   std::strerror(errno));
        }
        got += std::size_t(n);
    }
    return domain::lower_hex(bits);
}

}  // namespace

std::expected<SetupCode, std::string> SetupCode::make_or_reuse(
    const std::filesystem::path& data_dir) {
    auto path = data_dir / kFileName;
    if (auto code = existing_code(path)) {
        return SetupCode(path, std::move(*code));
    }
    // Whatever stands there instead (a link, a directory entry of the wrong kind, a file others
    // can read) is replaced, never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(system_error(path, "remove"));
    }
    auto code = random_code();
    if (!code) {
        return std::unexpected(code.error());
    }
    // O_EXCL makes this fail if something has appeared at the path since the unlink.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(system_error(path, "create"));
    }
    std::string line = *code + "\n";
    // The umask can take bits away from the mode given to open; fchmod restores exactly 0600,
    // without which the next start would not reuse the file. A short write counts as a failure.
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, line.data(), line.size()) == ssize_t(line.size()) &&
                   ::fsync(fd) == 0;
    // The text is taken before close and unlink, which may overwrite errno.
    auto failure = written ? std::string() : system_error(path, "write");
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return std::unexpected(failure);
    }
    return SetupCode(path, std::move(*code));
}

void SetupCode::remove(const std::filesystem::path& data_dir) {
    ::unlink((data_dir / kFileName).c_str());
}

bool SetupCode::matches(std::string_view offered) const {
    // Every byte of the longer text is looked at, whatever the first difference.
    unsigned char difference = offered.size() == code_.size() ? 0 : 1;
    std::size_t length = std::max(offered.size(), code_.size());
    for (std::size_t i = 0; i < length; ++i) {
        // The shorter text is padded with zero bytes. Offered text equal to the code plus a
        // trailing zero byte would show no difference here; the length test above already set it
        // to 1.
        unsigned char a = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
        unsigned char b = i < code_.size() ? static_cast<unsigned char>(code_[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

}  // namespace velmarin::infra::admin

/*
 * Finds the database key or makes one. database_key asks accepted_environment_key first, then
 * reads server.key through read_text_if_present, and only when that file is absent creates the
 * directory, draws a random key and hands it to write_new_key_file. That function may answer with
 * another key than the one it was given, so the returned text is the one to use. Failures travel
 * back as readable messages, and Descriptor closes the open files on every return path.
 */
#include "infra/store/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"
#include "infra/private_dirs.hpp"
#include "infra/random.hpp"

namespace velmarin::infra {

namespace {

namespace fs = std::filesystem;
namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_infra::store::key";
constexpr std::string_view kVariable = "VELMARIN_DB_KEY";

std::string os_error(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Owns one file descriptor and closes it on destruction; copying is deleted because two owners
// would close the same number twice. A negative number, from a failed open, is held but not
// closed.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so a failure to close is seen.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

std::optional<std::string> accepted_environment_key(const std::optional<std::string>& value) {
    if (!value || !domain::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    std::string_view trimmed = domain::trim_white_space(*value);
    // The cast matters: isxdigit is undefined for negative char values. Lowering the accepted text
    // makes capital and small spellings of the same digits one key.
    if (trimmed.size() == 64 && std::ranges::all_of(trimmed, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        log::info(kTarget, "database key taken from the environment");
        return domain::ascii_lower(trimmed);
    }
    log::error(kTarget, std::string(kVariable) + " is not 64 hex characters and was ignored");
    return std::nullopt;
}

// The key file as a second starter must find it: whole or absent. The key goes to a new file of
// its own first, reaches the disk, and is then linked into place; linking never replaces a key
// file another start made meanwhile. Answers the key now in place.
std::expected<std::string, std::string> write_new_key_file(const fs::path& path,
                                                           const std::string& key) {
    auto suffix = random_hex(8);
    if (!suffix) {
        return std::unexpected(suffix.error());
    }
    // Made beside the target because a hard link cannot cross file systems. The random suffix
    // keeps two starters apart, and O_EXCL refuses a name that is already there.
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + "-" + *suffix);
    Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return std::unexpected(temporary.string() + " could not be created: " + os_error(errno));
    }
    // Saves errno before unlink, which may overwrite it, and removes the temporary file so a
    // failed attempt does not leave part of a key.
    auto failed = [&](std::string what) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(temporary.string() + " could not be " + what + ": " +
                               os_error(error));
    };
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop goes on from what was taken: 40 of 64
    // leaves 24 for the next call.
    while (written < key.size()) {
        const ssize_t n = ::write(file.get(), key.data() + written, key.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return failed("written");
        }
        written += static_cast<std::size_t>(n);
    }
    // The contents must be on the disk before the final name exists; otherwise a crash could leave
    // a key file that is empty or cut short.
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        return failed("written");
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Kept now because the unlink that follows may change errno. That unlink removes only the
    // temporary name: after a successful link the file lives on under path.
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (link_error == EEXIST) {
            // Another start made the key first: that one is the key of this database.
            auto theirs = read_text_if_present(path);
            if (!theirs) {
                return std::unexpected(theirs.error());
            }
            if (*theirs) {
                return **theirs;
            }
        }
        return std::unexpected(path.string() + " could not be made: " + os_error(link_error));
    }
    // Syncs the directory so that the new name itself survives a power cut. A failure here is
    // ignored, as the key is already in place.
    if (Descriptor dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.get() >= 0) {
        ::fsync(dir.get());
    }
    log::info(kTarget, "generated the database key", {{"path", path.string()}});
    return key;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text_if_present(const fs::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // Only a missing file counts as absent. Any other failure has to be an error, since
        // database_key would otherwise go on to make a new key while one exists.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(path.string() + " could not be read: " + os_error(errno));
    }
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(path.string() + " could not be read: " + os_error(errno));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (!domain::is_valid_utf8(content)) {
        return std::unexpected(path.string() + " does not hold UTF-8 text");
    }
    return std::string(domain::trim_white_space(content));
}

std::expected<std::string, std::string> database_key(
    const fs::path& data_dir, const std::optional<std::string>& from_environment) {
    if (auto key = accepted_environment_key(from_environment)) {
        return *key;
    }
    const fs::path path = data_dir / "server.key";
    auto stored = read_text_if_present(path);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (*stored) {
        // Taken as the operator wrote it; only a key file holding nothing is refused, so no
        // database is ever made with an empty key.
        if ((*stored)->empty()) {
            return std::unexpected(path.string() + " holds no database key");
        }
        return **stored;
    }
    if (auto error = create_private_directories(data_dir)) {
        return std::unexpected(error.message());
    }
    auto key = random_hex(32);
    if (!key) {
        return std::unexpected(key.error());
    }
    return write_new_key_file(path, *key);
}

}  // namespace velmarin::infra

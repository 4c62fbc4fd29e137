/*
 * Keeps held audio as plain files in one directory and brings each upload in under a temporary
 * random name. An upload is started, appended to, flushed and then committed, which renames it to
 * the name made from its row id; discarding removes it instead. The flush has to come before the
 * commit, because the commit syncs the directory and not the file's data. Readers then take a
 * slice by offset or open the whole take as a stream. The directory is the only shared state:
 * methods find files by name and open them afresh.
 */
#include "infra/store/relay_blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "domain/text_forms.hpp"

namespace velmarin::infra {

namespace {

// start_upload builds names from these two parts and is_upload_name recognises them, so a change
// here also makes create pass over leftovers that carry the earlier form.
constexpr std::string_view kUploadPrefix = "upload-";
constexpr std::string_view kUploadSuffix = ".part";

// The error number is a parameter so that a caller can save errno before another call overwrites
// it. The message is the system's text, without the path.
domain::StoreError os_error(int error) {
    return domain::StoreError::unavailable(std::generic_category().message(error));
}

// Closes the descriptor on every path.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // A failed open leaves a negative number, which is not closed. In a return statement the error
    // is built before this runs, so the close cannot disturb the errno being reported.
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// One write may take fewer bytes than offered, so the span shrinks until it is empty: if 6 of 10
// bytes go out, the next round offers the last 4. An interrupted call is repeated. On an error the
// bytes already written stay in the file.
std::expected<void, domain::StoreError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, domain::StoreError> append_file(const std::filesystem::path& path, int flags,
                                                    std::span<const std::uint8_t> bytes) {
    // O_APPEND puts the bytes at the current end, and O_NOFOLLOW makes the open fail if the last
    // part of the path is a symbolic link.
    Fd fd(::open(path.c_str(), flags | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
        return std::unexpected(os_error(errno));
    }
    return write_all(fd.get(), bytes);
}

// An open take: the descriptor keeps the file it was opened on, whatever is renamed over its
// name meanwhile.
class OpenTake final : public app::TakeFile {
  public:
    // Takes ownership of `fd`, which must be open, since the destructor closes it without a check.
    // `size` is the length when the take was opened and does not follow later growth.
    OpenTake(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    OpenTake(const OpenTake&) = delete;
    OpenTake& operator=(const OpenTake&) = delete;
    ~OpenTake() override { ::close(fd_); }

    std::uint64_t size() const override { return size_; }
    // Each call goes on from where the last one stopped, because the descriptor keeps the
    // position. It may return fewer bytes than `into` has room for; zero for a non-empty span
    // means the end of the file.
    std::expected<std::size_t, domain::StoreError> read(std::span<std::uint8_t> into) override {
        ssize_t got = 0;
        do {
            got = ::read(fd_, into.data(), into.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::unexpected(os_error(errno));
        }
        return static_cast<std::size_t>(got);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

// The row id a take's file name carries: digits, then ".bin".
std::optional<std::int64_t> take_id_of(std::string_view name) {
    constexpr std::string_view kSuffix = ".bin";
    if (!name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    name.remove_suffix(kSuffix.size());
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    // The number must turn back into exactly the same text, so each id has one file name: "7" is
    // accepted, but "007" parses to 7 and is refused. The emptiness test comes before front(),
    // which needs at least one character.
    if (name.empty() || error != std::errc() || end != name.data() + name.size() ||
        name.front() == '-' || std::to_string(id) != name) {
        return std::nullopt;
    }
    return id;
}

// Accepts exactly 44 characters: 7 of prefix, 32 lowercase hex digits and 5 of suffix. The digits
// rule also keeps path separators out, which upload_path relies on when it joins the name to the
// directory.
bool is_upload_name(std::string_view name) {
    constexpr std::size_t kHex = 32;
    if (name.size() != kUploadPrefix.size() + kHex + kUploadSuffix.size() ||
        !name.starts_with(kUploadPrefix) || !name.ends_with(kUploadSuffix)) {
        return false;
    }
    for (char c : name.substr(kUploadPrefix.size(), kHex)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

TakeDiskCalls TakeDiskCalls::system() {
    return {
        .sync_range = [](int fd, std::int64_t offset, std::int64_t bytes,
                         unsigned flags) { return ::sync_file_range(fd, offset, bytes, flags); },
        .data_sync = ::fdatasync,
        .sync = ::fsync,
    };
}

std::expected<std::shared_ptr<RelayBlobDirectory>, domain::StoreError> RelayBlobDirectory::create(
    const std::filesystem::path& data_dir, TakeDiskCalls disk) {
    auto dir = data_dir / "relay";
    // An existing directory is accepted as it stands. Missing parents are not made, so an absent
    // data directory comes back as an error.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Saved at once, because the stat below may change errno and the mkdir error is the one to
        // report.
        const int error = errno;
        struct stat info {};
        if (error != EEXIST || ::stat(dir.c_str(), &info) != 0) {
            return std::unexpected(os_error(error));
        }
        if (!S_ISDIR(info.st_mode)) {
            return std::unexpected(os_error(ENOTDIR));
        }
    }
    // Uploads that were still arriving when the last run ended can never be completed.
    std::error_code ignored;
    // Files are removed by name alone, so this must run before any upload begins in the directory;
    // a second create on it would delete uploads in progress. A file that cannot be removed does
    // not make create fail.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        if (is_upload_name(entry.path().filename().string())) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<RelayBlobDirectory>(
        new RelayBlobDirectory(std::move(dir), std::move(disk)));
}

std::filesystem::path RelayBlobDirectory::take_path(std::int64_t id) const {
    return dir_ / (std::to_string(id) + ".bin");
}

// Repeated calls for one id add to the same file in call order, and the first creates it. Nothing
// is synced here.
auto RelayBlobDirectory::write(std::int64_t id, std::span<const std::uint8_t> bytes)
    -> Result<void> {
    return append_file(take_path(id), O_CREAT, bytes);
}

// A missing file and an offset at or past the end both give an empty result, not an error. Fewer
// bytes than `len` may come back: at offset 90 of a 100-byte file, asking for 64 gives at most 10.
auto RelayBlobDirectory::read(std::int64_t id, std::uint64_t offset, std::size_t len)
    -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> bytes;
    if (len == 0) {
        return bytes;
    }
    Fd fd(::open(take_path(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return bytes;
        }
        return std::unexpected(os_error(errno));
    }
    // off_t is signed, so a larger offset would turn negative in the cast below; no file reaches
    // that far, so the answer is empty.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return bytes;
    }
    bytes.resize(len);
    ssize_t got = 0;
    do {
        got = ::pread(fd.get(), bytes.data(), len, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::unexpected(os_error(errno));
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// Deleting a file that is already gone counts as success, so the call can be repeated. A take
// still open from open_take stays readable, since its data lasts until the descriptor closes.
auto RelayBlobDirectory::delete_blob(std::int64_t id) -> Result<void> {
    if (::unlink(take_path(id).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

// A missing file reports 0, the same as an empty one. lstat does not follow a symbolic link, in
// line with the opens here that refuse one.
auto RelayBlobDirectory::size(std::int64_t id) -> Result<std::uint64_t> {
    struct stat info {};
    if (::lstat(take_path(id).c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        return std::unexpected(os_error(errno));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

auto RelayBlobDirectory::start_upload() -> Result<std::string> {
    // Sixteen bytes become the 32 hex digits that is_upload_name checks for.
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return std::unexpected(domain::StoreError::unavailable("no random bytes for an upload"));
    }
    std::string name =
        std::string(kUploadPrefix) + domain::lower_hex(random) + std::string(kUploadSuffix);
    // O_EXCL turns a name that already exists into an error, so two uploads cannot share a file.
    // The descriptor closes on return, and the name is what later calls use.
    Fd fd(
        ::open((dir_ / name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
        return std::unexpected(os_error(errno));
    }
    return name;
}

std::expected<std::filesystem::path, domain::StoreError> RelayBlobDirectory::upload_path(
    const std::string& upload) const {
    if (!is_upload_name(upload)) {
        return std::unexpected(domain::StoreError::unavailable("no such upload"));
    }
    return dir_ / upload;
}

auto RelayBlobDirectory::append_upload(const std::string& upload,
                                       std::span<const std::uint8_t> bytes) -> Result<void> {
    auto path = upload_path(upload);
    if (!path) {
        return std::unexpected(path.error());
    }
    // Never re-created: an upload whose file went is over.
    Fd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::unexpected(os_error(errno));
    }
    // The length before the write tells write_back where this append began, which holds only with
    // a single writer per upload.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        return written;
    }
    return write_back(fd.get(), static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::uint64_t>(info.st_size) + bytes.size());
}

auto RelayBlobDirectory::write_back(int fd, std::uint64_t from, std::uint64_t to) const
    -> Result<void> {
    const std::uint64_t window = disk_.window;
    const auto range = [&](std::uint64_t start, unsigned flags) -> Result<void> {
        // An error is told here: once a wait has seen it, a later flush on a new descriptor
        // would not.
        if (disk_.sync_range(fd, static_cast<std::int64_t>(start),
                             static_cast<std::int64_t>(window), flags) != 0) {
            return std::unexpected(os_error(errno));
        }
        return {};
    };
    // The first `end` is the next window boundary strictly after `from`, so a window finished by
    // an earlier append is not started again. With 4 MiB windows, an append from 3 to 9 MiB starts
    // 0-4, then starts 4-8 and waits for 0-4; the last 1 MiB is left for a later append or the
    // flush. The window must not be zero, as it divides here.
    for (std::uint64_t end = (from / window + 1) * window; end <= to; end += window) {
        if (auto started = range(end - window, SYNC_FILE_RANGE_WRITE); !started) {
            return started;
        }
        if (end >= 2 * window) {
            if (auto waited =
                    range(end - 2 * window, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                SYNC_FILE_RANGE_WAIT_AFTER);
                !waited) {
                return waited;
            }
        }
    }
    return {};
}

auto RelayBlobDirectory::flush_upload(const std::string& upload) -> Result<void> {
    auto path = upload_path(upload);
    if (!path) {
        return std::unexpected(path.error());
    }
    // A fresh descriptor is enough, because the sync covers the file's unwritten data whichever
    // descriptor wrote it, including the tail that write_back left.
    Fd fd(::open(path->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::unexpected(os_error(errno));
    }
    // The file's length is data here: it is what says the take is whole.
    if (disk_.data_sync(fd.get()) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

auto RelayBlobDirectory::commit_upload(const std::string& upload, std::int64_t id) -> Result<void> {
    auto path = upload_path(upload);
    if (!path) {
        return std::unexpected(path.error());
    }
    // The rename replaces any file of that name in one step, so a reader opening the take finds
    // either the old file or the whole new one. Afterwards the upload name no longer exists.
    if (std::rename(path->c_str(), take_path(id).c_str()) != 0) {
        return std::unexpected(os_error(errno));
    }
    // The new name reaches the disk before the caller commits the row that names it.
    Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || disk_.sync(dir.get()) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

// Reports nothing: a name of the wrong form is ignored, and a file that could not be removed is
// left for the next create to clear.
void RelayBlobDirectory::discard_upload(const std::string& upload) {
    if (auto path = upload_path(upload)) {
        ::unlink(path->c_str());
    }
}

}  // namespace velmarin::infra

namespace velmarin::infra {

auto RelayBlobDirectory::open_take(std::int64_t id) -> Result<std::unique_ptr<app::TakeFile>> {
    // The descriptor is a bare int until OpenTake owns it, so a failure in between has to close it
    // by hand. A missing take gives a null pointer rather than an error.
    const int fd = ::open(take_path(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return nullptr;
        }
        return std::unexpected(os_error(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    // The whole take is read once, front to back.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<OpenTake>(fd, static_cast<std::uint64_t>(info.st_size));
}

// Ids come in directory order, which is not sorted. Uploads and other names that take_id_of
// refuses are skipped.
auto RelayBlobDirectory::take_ids() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dir_, error), end; !error && entry != end;
         entry.increment(error)) {
        if (auto id = take_id_of(entry->path().filename().string())) {
            ids.push_back(*id);
        }
    }
    // An error while listing also ends the loop, so it is checked here and the partial list is
    // dropped rather than passed off as complete.
    if (error) {
        return std::unexpected(domain::StoreError::unavailable(error.message()));
    }
    return ids;
}

}  // namespace velmarin::infra

/*
 * Brings catalogue entries onto disk: it downloads into a partial file, checks the SHA-256 and
 * only then moves the file or its unpacked tree to the final name. Install and fetch both pass
 * through a process-wide table keyed by the partial file's path, so concurrent callers share one
 * transfer, its progress and its result. Each step leaves a state on disk that the next run can
 * judge again, which is how an interrupted install resumes. Sizing, removal and sweeping work on
 * the same names directly, without that table.
 */
#include "infra/provisioner.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "domain/log.hpp"
#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
using domain::ProvisionError;
constexpr std::string_view kTarget = "velmarin_infra::provisioner";
// Kept free on top of the computed need: 268,435,456 bytes.
constexpr std::uint64_t kSpaceMargin = 256ULL * 1024 * 1024;
constexpr std::int64_t kStaleAfterSeconds = 2'592'000;  // 30 days
constexpr std::size_t kArchiveBlock = 8192;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

ProvisionError from_transfer(const TransferError& error) {
    switch (error.kind) {
        case TransferError::Kind::Network:
            return ProvisionError::network(error.text);
        case TransferError::Kind::Io:
            return ProvisionError::io(error.text);
        case TransferError::Kind::Cancelled:
            return ProvisionError::cancelled();
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets a compiler
    // point out a new enumerator that is not handled.
    return ProvisionError::io(error.text);
}

std::expected<std::string, ProvisionError> verify_file(const std::filesystem::path& path) {
    auto digest = sha256_file(path);
    if (!digest) {
        return std::unexpected(from_transfer(digest.error()));
    }
    return *std::move(digest);
}

// Reports the byte counts as complete, so progress does not fall back while a finished download is
// verified or unpacked.
app::InstallProgress stage(const app::CatalogueEntry& entry, app::InstallStage stage) {
    return app::InstallProgress{
        .downloaded_bytes = entry.size_bytes, .total_bytes = entry.size_bytes, .stage = stage};
}

// Looks at the name itself, so a link whose target is gone still counts as present.
bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Every caller of one partial file meets here: one runs the operation, the others wait for its
// result and receive its progress.
class Transfers {
  public:
    // One transfer in progress. The listeners are pointers to the callers' own callbacks, so a
    // caller must be off the list before its run returns. All fields except the stop source's
    // token are used under mutex_.
    struct Running {
        int operation = 0;
        std::map<std::uint64_t, app::ProgressCallback*> listeners;
        std::optional<app::InstallProgress> latest;
        std::size_t callers = 0;
        std::stop_source stop;
        std::optional<std::expected<void, ProvisionError>> result;
        std::condition_variable_any ended;
    };

    // One table for the whole process, so that separate Provisioner objects over the same
    // directory still meet on the same partial file.
    static Transfers& instance() {
        // Never destroyed: a background install may still be in here while the process exits.
        static auto* transfers = new Transfers();
        return *transfers;
    }

    // Joins a running transfer of the same kind, or becomes the runner and does the work on its
    // own thread. The runner's result is handed to everyone who joined. A runner whose own token
    // is cancelled only leaves the count: it keeps working while others still wait, and returns
    // what the work returns.
    template <typename Work>
    std::expected<void, ProvisionError> run(const std::string& key, int operation,
                                            app::ProgressCallback& progress,
                                            const std::stop_token& cancel, Work work) {
        std::unique_lock lock(mutex_);
        std::shared_ptr<Running> running;
        for (;;) {
            const auto found = running_.find(key);
            if (found == running_.end()) {
                break;
            }
            running = found->second;
            // A transfer already asked to stop is not joined, or a caller who cancelled nothing
            // could receive its cancelled result.
            if (running->operation == operation && !running->stop.stop_requested()) {
                return join(lock, running, progress, cancel);
            }
            // Another kind of operation on the same file, or one winding down after every caller
            // left: wait for it to end, then look again.
            if (!running->ended.wait(lock, cancel, [&] { return running->result.has_value(); })) {
                return std::unexpected(ProvisionError::cancelled());
            }
        }
        running = std::make_shared<Running>();
        running->operation = operation;
        running_.emplace(key, running);
        // The runner counts as a caller before the lock is released; otherwise someone who joined
        // and left at once would bring the count to zero and stop the transfer.
        const auto id = enter(*running, progress);
        // The work may take long and reports through this mutex. The stop callback below needs it
        // too, and runs inside its constructor if the token is already cancelled.
        lock.unlock();

        std::expected<void, ProvisionError> result;
        {
            std::stop_callback leave_on_cancel(cancel, [this, running, id] {
                std::lock_guard guard(mutex_);
                leave(*running, id);
            });
            const auto report = [this, running](app::InstallProgress reported) {
                // Listeners are called with the mutex held, so none is called after it has been
                // removed. In return a listener must not call run or cancel a caller's token from
                // inside the callback, since both need this mutex.
                std::lock_guard guard(mutex_);
                running->latest = reported;
                for (const auto& [_, listener] : running->listeners) {
                    (*listener)(reported);
                }
            };
            try {
                result = work(running->stop.get_token(), report);
            } catch (...) {
                // Without a result the joined callers would wait on; they get an I/O error, while
                // the exception itself goes on to the runner's caller only.
                finish(key, running, std::unexpected(ProvisionError::io("the transfer failed")));
                throw;
            }
        }
        // By now the stop callback is gone: its destructor waits for a call running on another
        // thread, so no late leave can follow.
        finish(key, running, result);
        return result;
    }

  private:
    std::uint64_t enter(Running& running, app::ProgressCallback& progress) {
        const auto id = next_id_++;
        running.listeners.emplace(id, &progress);
        ++running.callers;
        return id;
    }

    // A caller gone: its progress stops, and the last one out stops the transfer.
    static void leave(Running& running, std::uint64_t id) {
        // A caller already off the list, for instance because finish cleared it, must not lower
        // the count a second time.
        if (running.listeners.erase(id) == 0) {
            return;
        }
        if (--running.callers == 0) {
            running.stop.request_stop();
        }
    }

    std::expected<void, ProvisionError> join(std::unique_lock<std::mutex>& lock,
                                             const std::shared_ptr<Running>& running,
                                             app::ProgressCallback& progress,
                                             const std::stop_token& cancel) {
        const auto id = enter(*running, progress);
        // A late joiner sees the current state at once and need not wait for the next report.
        if (running->latest && progress) {
            progress(*running->latest);
        }
        // The wait returns whether a result is there, so a result that arrives together with a
        // cancellation is still delivered.
        if (!running->ended.wait(lock, cancel, [&] { return running->result.has_value(); })) {
            leave(*running, id);
            return std::unexpected(ProvisionError::cancelled());
        }
        running->listeners.erase(id);
        return *running->result;
    }

    // Publishes the result, frees the key and wakes the waiters in one locked step. The waiters
    // hold their own shared pointer, so the entry outlives its removal from the table.
    void finish(const std::string& key, const std::shared_ptr<Running>& running,
                std::expected<void, ProvisionError> result) {
        std::lock_guard guard(mutex_);
        running->listeners.clear();
        running->result = std::move(result);
        running_.erase(key);
        running->ended.notify_all();
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Running>> running_;
    std::uint64_t next_id_ = 0;
};

// Resolves links and relative spellings where it can, so two ways of writing the same directory
// give one key. The file need not exist yet; if resolving fails, the plain absolute path serves.
std::string transfer_key(const std::filesystem::path& part) {
    std::error_code error;
    auto absolute = std::filesystem::weakly_canonical(part, error);
    return (error ? std::filesystem::absolute(part, error) : absolute).string();
}

// The entry's path inside the staging tree, rebuilt from its plain components; nothing when it
// would start at the root, climb out, or name nothing.
std::optional<std::filesystem::path> contained_path(std::string_view name) {
    const std::filesystem::path given(name);
    if (given.has_root_path()) {
        return std::nullopt;
    }
    std::filesystem::path rebuilt;
    // For example `a/./b//c` becomes `a/b/c`, while `a/../b` is refused although it would stay
    // inside, because any `..` ends the walk.
    for (const auto& part : given) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return std::nullopt;
        }
        rebuilt /= part;
    }
    if (rebuilt.empty()) {
        return std::nullopt;
    }
    return rebuilt;
}

// Writes the current entry's data to `to`, replacing an earlier entry of the same name.
// Permissions stored in the archive are not applied: each file is asked for with mode 0644.
std::expected<void, ProvisionError> write_entry(archive* reader, const std::filesystem::path& to) {
    std::error_code error;
    // An archive may list a file without listing its directory first.
    std::filesystem::create_directories(to.parent_path(), error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }
    // Staging holds only what this code made, never a link, so nothing written here can land
    // outside it.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(ProvisionError::io(system_text(errno)));
    }
    std::expected<void, ProvisionError> result;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
        if (got < 0) {
            result = std::unexpected(ProvisionError::io(archive_error_string(reader)));
            break;
        }
        if (got == 0) {
            break;
        }
        const char* data = buffer;
        auto left = static_cast<std::size_t>(got);
        // One write may take only part of the buffer, so the rest is offered again; of 65,536
        // bytes with 40,000 taken, 25,536 remain.
        while (left > 0) {
            const ssize_t written = ::write(fd, data, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                result = std::unexpected(ProvisionError::io(system_text(errno)));
                break;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        // The break above leaves only the inner loop; this one ends the reading.
        if (!result) {
            break;
        }
    }
    // Some file systems report a failed write only at close. An earlier error is kept, as it is
    // nearer the cause.
    if (::close(fd) != 0 && result) {
        result = std::unexpected(ProvisionError::io(system_text(errno)));
    }
    return result;
}

std::optional<std::int64_t> age_seconds(const std::filesystem::path& path) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) {
        return std::nullopt;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto modified = seen.st_mtim;
    if (modified.tv_sec > now.tv_sec ||
        (modified.tv_sec == now.tv_sec && modified.tv_nsec > now.tv_nsec)) {
        return std::nullopt;  // in the future: nothing to judge it by
    }
    // Whole seconds, rounded down: modified at 100.9 and read at 102.1 gives 2, then 1 because the
    // nanoseconds have not caught up.
    std::int64_t age = now.tv_sec - modified.tv_sec;
    if (now.tv_nsec < modified.tv_nsec) {
        --age;
    }
    return age;
}

}  // namespace

// Adds up regular files below the path without following links. Links, special files and whatever
// cannot be read count as 0, so the total may be lower than the real use but a link cycle cannot
// trap the recursion.
std::uint64_t entry_size(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) {
        return 0;
    }
    if (std::filesystem::is_regular_file(status)) {
        const auto length = std::filesystem::file_size(path, error);
        return error ? 0 : length;
    }
    if (!std::filesystem::is_directory(status)) {
        return 0;
    }
    std::uint64_t total = 0;
    std::filesystem::directory_iterator entries(path, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        total += entry_size(entries->path());
    }
    return total;
}

Provisioner::Provisioner(std::filesystem::path root)
    : Provisioner(std::move(root), Source::http(), std::make_shared<app::FileSystemSpace>()) {}

Provisioner::Provisioner(std::filesystem::path root, Source source,
                         std::shared_ptr<const app::DiskSpace> space)
    : root_(std::move(root)), source_(std::move(source)), space_(std::move(space)) {}

// The name ties several steps together: transfers are keyed by it, an interrupted download is
// found again under it, and sweep_interrupted builds the same name to recognise known entries.
std::filesystem::path Provisioner::part_path(const app::CatalogueEntry& entry) const {
    return root_ / (entry.file_name + ".part");
}

std::expected<void, ProvisionError> Provisioner::install(const app::CatalogueEntry& entry,
                                                         app::ProgressCallback progress,
                                                         std::stop_token cancel) {
    return shared(Operation::Install, entry, std::move(progress), std::move(cancel));
}

std::expected<void, ProvisionError> Provisioner::fetch_file(const app::CatalogueEntry& entry,
                                                            app::ProgressCallback progress,
                                                            std::stop_token cancel) {
    return shared(Operation::FetchFile, entry, std::move(progress), std::move(cancel));
}

std::expected<void, ProvisionError> Provisioner::shared(Operation operation,
                                                        const app::CatalogueEntry& entry,
                                                        app::ProgressCallback progress,
                                                        std::stop_token cancel) {
    // The lambda may capture by reference because run calls it on this thread before returning.
    // For a caller that joins, it is never called: the first caller's entry decides what is
    // transferred.
    return Transfers::instance().run(
        transfer_key(part_path(entry)), static_cast<int>(operation), progress, cancel,
        [&](std::stop_token transfer_stop, const Reporter& report) {
            return operation == Operation::Install
                       ? run_install(entry, report, std::move(transfer_stop))
                       : run_fetch_file(entry, report, std::move(transfer_stop));
        });
}

std::expected<void, ProvisionError> Provisioner::run_install(const app::CatalogueEntry& entry,
                                                             const Reporter& report,
                                                             std::stop_token cancel) {
    std::error_code error;
    std::filesystem::create_directories(root_, error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }
    // An intact install ends here without a download; any missing or differing file leads to a
    // full install.
    const auto intact = verify(entry);
    if (!intact) {
        return std::unexpected(intact.error());
    }
    if (*intact) {
        report(stage(entry, app::InstallStage::Done));
        return {};
    }
    const auto offset = resume_offset(entry);
    if (!offset) {
        return std::unexpected(offset.error());
    }
    // Checked even when the partial file is complete, because unpacking still needs room. A
    // complete file counts as size_bytes already on disk.
    if (auto space = check_free_space(entry, offset->value_or(entry.size_bytes)); !space) {
        return space;
    }
    // No value means resume_offset has already hashed the partial file and found it whole, so both
    // the download and the second check are skipped.
    if (offset->has_value()) {
        log::info(kTarget, "installing a model",
                  {{"model", entry.id.text()}, {"resume_from", std::to_string(**offset)}});
        if (auto fetched = download(entry, report, std::move(cancel)); !fetched) {
            return fetched;
        }
        if (auto checked = check_partial(entry, report); !checked) {
            return checked;
        }
    }
    if (entry.unpack) {
        report(stage(entry, app::InstallStage::Extracting));
        if (auto unpacked = unpack_archive(entry, entry.unpack->directory); !unpacked) {
            return unpacked;
        }
    } else {
        // On POSIX the rename replaces an existing file in one step, so a reader finds either the
        // old content or the checked new one.
        std::filesystem::rename(part_path(entry), root_ / entry.file_name, error);
        if (error) {
            return std::unexpected(ProvisionError::io(error.message()));
        }
    }
    report(stage(entry, app::InstallStage::Done));
    log::info(kTarget, "model installed", {{"model", entry.id.text()}});
    return {};
}

// Stores the entry as downloaded, under its file name, even when it is an archive that install
// would unpack.
std::expected<void, ProvisionError> Provisioner::run_fetch_file(const app::CatalogueEntry& entry,
                                                                const Reporter& report,
                                                                std::stop_token cancel) {
    std::error_code error;
    std::filesystem::create_directories(root_, error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }
    const auto file = root_ / entry.file_name;
    // A file that is present but differs is left in place until the checked replacement is renamed
    // over it.
    if (std::filesystem::exists(file, error)) {
        auto digest = verify_file(file);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest == entry.sha256) {
            report(stage(entry, app::InstallStage::Done));
            return {};
        }
    }
    const auto offset = resume_offset(entry);
    if (!offset) {
        return std::unexpected(offset.error());
    }
    // Space matters only if bytes are still to come; renaming a complete partial file within the
    // directory needs none to speak of.
    if (offset->has_value()) {
        if (auto space = check_free_space(entry, **offset); !space) {
            return space;
        }
        if (auto fetched = download(entry, report, std::move(cancel)); !fetched) {
            return fetched;
        }
        if (auto checked = check_partial(entry, report); !checked) {
            return checked;
        }
    }
    std::filesystem::rename(part_path(entry), file, error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }
    report(stage(entry, app::InstallStage::Done));
    return {};
}

// Answers with the length to continue from, 0 for a fresh start, or no value when the partial file
// is already the whole, matching file. For a size of 1,000, a partial file of 400 gives 400, while
// one of 1,000 or more is hashed and either accepted or deleted.
std::expected<std::optional<std::uint64_t>, ProvisionError> Provisioner::resume_offset(
    const app::CatalogueEntry& entry) const {
    const auto part = part_path(entry);
    const std::uint64_t offset = file_len_or_zero(part);
    if (offset == 0 || offset < entry.size_bytes) {
        return std::optional<std::uint64_t>(offset);
    }
    // Asking an origin for bytes past the end of the file gets a refusal (416) every time: a
    // partial file that long is either the whole file or of no use.
    auto digest = verify_file(part);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest == entry.sha256) {
        return std::optional<std::uint64_t>();
    }
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return std::optional<std::uint64_t>(0);
}

std::expected<void, ProvisionError> Provisioner::check_free_space(const app::CatalogueEntry& entry,
                                                                  std::uint64_t offset) const {
    const std::uint64_t need = entry.size_bytes + (entry.unpack ? entry.unpack->unpacked_bytes : 0);
    // With a size of 1,000, 2,500 unpacked and 400 already here, 3,100 bytes are still to be
    // written before the margin. An offset beyond the need counts as nothing left instead of
    // wrapping round.
    const std::uint64_t still = need > offset ? need - offset : 0;
    // Adding the margin stops at the largest value, since a wrapped sum would look like a tiny
    // need.
    const std::uint64_t needed = still > std::numeric_limits<std::uint64_t>::max() - kSpaceMargin
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : still + kSpaceMargin;
    const auto space = space_->space(root_);
    if (!space) {
        log::warn(kTarget,
                  "the free space on this volume could not be read; installing without checking",
                  {{"root", root_.string()}});
        return {};
    }
    if (space->available < needed) {
        return std::unexpected(
            ProvisionError::not_enough_disk_space(needed, space->available, root_));
    }
    return {};
}

std::expected<void, ProvisionError> Provisioner::download(const app::CatalogueEntry& entry,
                                                          const Reporter& report,
                                                          std::stop_token cancel) const {
    const Artefact artefact{.label = entry.id.text(),
                            .file_name = entry.file_name,
                            .urls = entry.urls,
                            .size_bytes = entry.size_bytes};
    // Passes the source's own counts on, so every caller sharing this transfer sees the bytes as
    // they arrive.
    const TransferProgress progress = [&report](std::uint64_t done, std::uint64_t total) {
        report(app::InstallProgress{.downloaded_bytes = done,
                                    .total_bytes = total,
                                    .stage = app::InstallStage::Downloading});
    };
    auto fetched = source_.fetch(artefact, part_path(entry), progress, std::move(cancel));
    if (!fetched) {
        return std::unexpected(from_transfer(fetched.error()));
    }
    return {};
}

std::expected<void, ProvisionError> Provisioner::check_partial(const app::CatalogueEntry& entry,
                                                               const Reporter& report) const {
    report(stage(entry, app::InstallStage::Verifying));
    const auto part = part_path(entry);
    auto digest = verify_file(part);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != entry.sha256) {
        std::error_code ignored;
        // The wrong bytes must go, or the next attempt would try to build on them.
        std::filesystem::remove(part, ignored);
        return std::unexpected(ProvisionError::checksum(entry.id));
    }
    return {};
}

// Hashes what is on disk now and trusts no record of an earlier install. False means missing or
// different; an error means a file is there but could not be read. For an unpacked entry only the
// listed files are checked, so extra files in the tree go unnoticed.
std::expected<bool, ProvisionError> Provisioner::verify(const app::CatalogueEntry& entry) {
    std::error_code error;
    if (!entry.unpack) {
        const auto file = root_ / entry.file_name;
        if (!std::filesystem::exists(file, error)) {
            return false;
        }
        auto digest = verify_file(file);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        return *digest == entry.sha256;
    }
    // With no listed hashes there is nothing to compare the tree with, so it counts as not
    // installed and install unpacks it again.
    if (entry.unpack->files.empty()) {
        return false;
    }
    const auto tree = root_ / entry.unpack->directory;
    for (const auto& [name, sha256] : entry.unpack->files) {
        const auto file = tree / name;
        if (!std::filesystem::exists(file, error)) {
            return false;
        }
        auto digest = verify_file(file);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != sha256) {
            return false;
        }
    }
    return true;
}

// Deletes the installed file or tree and any partial file, and returns the bytes measured
// beforehand. An entry that is not there at all is no error and yields 0.
std::expected<std::uint64_t, ProvisionError> Provisioner::remove(const app::CatalogueEntry& entry) {
    const auto target = root_ / (entry.unpack ? entry.unpack->directory : entry.file_name);
    std::error_code error;
    std::uint64_t reclaimed = 0;
    // The link itself is examined, so a link to a directory is removed as a link and its target is
    // left alone.
    const auto status = std::filesystem::symlink_status(target, error);
    if (std::filesystem::is_directory(status)) {
        reclaimed = entry_size(target);
        std::filesystem::remove_all(target, error);
        if (error) {
            return std::unexpected(ProvisionError::io(error.message()));
        }
    } else if (std::filesystem::exists(status)) {
        reclaimed = entry_size(target);
        std::filesystem::remove(target, error);
        if (error) {
            return std::unexpected(ProvisionError::io(error.message()));
        }
    }
    const auto part = part_path(entry);
    if (exists_no_follow(part)) {
        const auto length = entry_size(part);
        // A partial file that cannot be deleted does not fail the call; its bytes are just not
        // counted as reclaimed.
        if (std::filesystem::remove(part, error)) {
            reclaimed += length;
        }
    }
    log::info(kTarget, "model removed",
              {{"model", entry.id.text()}, {"reclaimed", std::to_string(reclaimed)}});
    return reclaimed;
}

std::uint64_t Provisioner::partial_bytes(const app::CatalogueEntry& entry) {
    return file_len_or_zero(part_path(entry));
}

// Unpacks into a staging directory beside the final one and swaps it in only after the last entry.
// On an earlier error the old tree and the checked archive are still there, so a retry can unpack
// again without downloading.
std::expected<void, ProvisionError> Provisioner::unpack_archive(
    const app::CatalogueEntry& entry, const std::string& directory) const {
    const auto archive_path = part_path(entry);
    const auto final_tree = root_ / directory;
    const auto staging = root_ / (directory + ".unpacking");
    std::error_code error;
    // Files left by an interrupted unpacking would otherwise end up mixed into the new tree.
    std::filesystem::remove_all(staging, error);
    error.clear();
    std::filesystem::create_directories(staging, error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }

    // Owned from the start, so each early return below also frees the reader and closes the
    // archive.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  archive_read_free);
    // Only tar is enabled as a format, and bzip2 as its compression.
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), kArchiveBlock) !=
        ARCHIVE_OK) {
        return std::unexpected(ProvisionError::io(archive_error_string(reader.get())));
    }
    for (;;) {
        archive_entry* item = nullptr;
        const int status = archive_read_next_header(reader.get(), &item);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // The libarchive codes fall as they get worse, so a warning still leaves an entry to use,
        // while a failed or fatal status ends the unpacking.
        if (status < ARCHIVE_WARN) {
            return std::unexpected(ProvisionError::io(archive_error_string(reader.get())));
        }
        const char* raw = archive_entry_pathname(item);
        const std::string name = raw != nullptr ? raw : "";
        const auto inside = contained_path(name);
        // A missing name becomes an empty one and is skipped here as well. So is the `./` entry
        // many tar files begin with, which loses nothing because staging already exists.
        if (!inside) {
            log::warn(kTarget, "skipped an archive entry that escapes the model directory",
                      {{"model", entry.id.text()}, {"path", domain::lossy_utf8(name)}});
            continue;
        }
        const auto to = staging / *inside;
        if (archive_entry_filetype(item) == AE_IFDIR) {
            std::filesystem::create_directories(to, error);
            if (error) {
                return std::unexpected(ProvisionError::io(error.message()));
            }
            continue;
        }
        // Links, devices and the rest become plain files holding whatever data they carry.
        if (auto written = write_entry(reader.get(), to); !written) {
            return written;
        }
    }
    // Closes the archive before the trees are swapped and the archive file is deleted.
    reader.reset();
    // A directory cannot be renamed onto one that has content, so the old tree goes first. Until
    // the rename below succeeds there is no installed tree, but the archive is still on disk to
    // start from.
    std::filesystem::remove_all(final_tree, error);
    error.clear();
    std::filesystem::rename(staging, final_tree, error);
    if (error) {
        return std::unexpected(ProvisionError::io(error.message()));
    }
    // Deleted last, once nothing needs it; a failure is ignored because the install itself is
    // complete.
    std::filesystem::remove(archive_path, error);
    return {};
}

// Removes what interrupted work left in the root and returns the bytes freed. It does not consult
// the running transfers, so it belongs at a time when no install is unpacking or downloading
// there.
std::uint64_t Provisioner::sweep_interrupted(std::span<const app::CatalogueEntry> entries) const {
    std::set<std::string> known;
    for (const auto& entry : entries) {
        known.insert(entry.file_name + ".part");
    }
    std::error_code error;
    std::filesystem::directory_iterator listing(root_, error);
    // A root that does not exist yet has nothing to sweep.
    if (error) {
        return 0;
    }
    std::uint64_t total = 0;
    for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        const auto path = listing->path();
        const auto name = domain::lossy_utf8(path.filename().native());
        bool stale = false;
        // A staging tree is rebuilt from scratch by the next install, so it has no value at any
        // age.
        if (name.ends_with(".unpacking")) {
            stale = true;
        } else if (name.ends_with(".part")) {
            // No listed entry would resume this file, so its age does not matter.
            if (!known.contains(name)) {
                stale = true;
            } else {
                const auto age = age_seconds(path);
                // A known partial file is kept for resuming up to and including 2,592,000 seconds.
                // One whose age cannot be told, such as one dated in the future, is kept too.
                stale = age && *age > kStaleAfterSeconds;
            }
        }
        if (!stale) {
            continue;
        }
        // Measured before the deletion, and added to the total only once the deletion has
        // succeeded.
        const std::uint64_t size = entry_size(path);
        std::error_code removed;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, removed))) {
            std::filesystem::remove_all(path, removed);
        } else {
            std::filesystem::remove(path, removed);
        }
        if (removed) {
            continue;
        }
        total += size;
        log::info(kTarget, "swept an interrupted transfer",
                  {{"file", name}, {"bytes", std::to_string(size)}});
    }
    return total;
}

}  // namespace velmarin::infra

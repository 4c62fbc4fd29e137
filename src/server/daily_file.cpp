/*
 * Writes log lines to one file per UTC day and keeps the number and total size of old files
 * bounded. Emitting threads put lines into a queue under the mutex; a single thread takes them out
 * in batches and writes them with the mutex released. That thread also changes to a new file when
 * the day is over, applying the count rule before it opens one. The descriptor and the next change
 * of day need no lock: open sets them before the thread starts, and the destructor touches the
 * descriptor only after joining it.
 */
#include "server/daily_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "domain/utf8.hpp"
#include "infra/private_dirs.hpp"

namespace velmarin::server {

namespace {

using std::chrono::system_clock;

constexpr std::string_view kPrefix = "velmarin";

void print_to_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The start of the UTC day named by "velmarin.YYYY-MM-DD.log".
std::optional<system_clock::time_point> date_of_name(std::string_view name) {
    // The fixed length makes the offsets below valid: 9 for "velmarin.", 10 for the date and 4 for
    // ".log" make 23, with the year at 9, the month at 14 and the day at 17.
    if (name.size() != 23 || !name.starts_with("velmarin.") || !name.ends_with(".log")) {
        return std::nullopt;
    }
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (name[i] < '0' || name[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (name[i] - '0');
        }
        return value;
    };
    auto year = digits(9, 4);
    auto month = digits(14, 2);
    auto day = digits(17, 2);
    if (!year || !month || !day || name[13] != '-' || name[16] != '-') {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                     std::chrono::day(unsigned(*day))};
    // Digits alone do not make a date: 2025-02-30 gets this far and is refused here.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date);
}

std::optional<system_clock::time_point> birth_time(const std::filesystem::path& path) {
    struct statx info {};
    // statx can succeed on a file system that keeps no birth time, so the returned mask has to be
    // checked as well.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    return system_clock::time_point(std::chrono::seconds(info.stx_btime.tv_sec) +
                                    std::chrono::nanoseconds(info.stx_btime.tv_nsec));
}

// The result is later than `now` even at midnight exactly, when it is the following midnight.
system_clock::time_point next_utc_midnight(system_clock::time_point now) {
    return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

}  // namespace

std::string daily_file_name(system_clock::time_point when) {
    std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(when)};
    return fmt::format("velmarin.{:04}-{:02}-{:02}.log", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()));
}

void apply_size_budget(const std::filesystem::path& dir, std::uint64_t budget) {
    struct Counted {
        std::string name;
        std::uint64_t size;
    };
    std::vector<Counted> counted;
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) {
        return;
    }
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        struct stat info {};
        if (!name.starts_with(kPrefix) || ::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        counted.push_back({std::move(name), std::uint64_t(info.st_size)});
    }
    // A listing that stopped part-way would pick the wrong files as the oldest.
    if (error) {
        return;
    }
    // The date in a daily name runs from year to day with leading zeros, so name order is also age
    // order.
    std::sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
        return a.name != b.name ? a.name < b.name : a.size < b.size;
    });
    std::uint64_t total = 0;
    for (const auto& entry : counted) {
        total += entry.size;
    }
    // Deletes from the oldest on and stops once the rest fits. With files of 30, 30 and 20 MiB
    // against 64 MiB, the total of 80 drops to 50 after the first, and the other two stay.
    for (const auto& entry : counted) {
        if (total <= budget) {
            break;
        }
        // Only a successful removal lowers the total, so an entry that cannot be unlinked, such as
        // a directory, makes the loop go on to newer ones.
        if (::unlink((dir / entry.name).c_str()) == 0) {
            total -= entry.size;
        }
    }
}

void apply_file_count_rule(const std::filesystem::path& dir, std::size_t kept) {
    struct Candidate {
        std::filesystem::path path;
        system_clock::time_point age;
    };
    std::vector<Candidate> candidates;
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) {
        print_to_stderr("Error reading the log directory/files: " + error.message() + "\n");
        return;
    }
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            print_to_stderr("Error reading the log directory/files: " + error.message() + "\n");
            return;
        }
        std::string name = it->path().filename().string();
        if (!domain::is_valid_utf8(name) || !name.starts_with(kPrefix) || !name.ends_with("log") ||
            !it->is_regular_file(error) || it->is_symlink(error)) {
            continue;
        }
        // The birth time comes first and the date in the name is the fallback. A file with neither
        // is not counted and not deleted.
        auto age = birth_time(it->path());
        if (!age) {
            age = date_of_name(name);
        }
        if (age) {
            candidates.push_back({it->path(), *age});
        }
    }
    // Zero turns the rule off, and also must not reach the subtraction below, where kept - 1 would
    // wrap around.
    if (kept == 0 || candidates.size() < kept) {
        return;
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.age != b.age ? a.age < b.age : a.path < b.path;
    });
    // Leaves room for the file about to be opened: with 14 kept and 20 found, 20 - 13 = 7 go and
    // 13 stay.
    std::size_t excess = candidates.size() - (kept - 1);
    for (std::size_t i = 0; i < excess; ++i) {
        if (::unlink(candidates[i].path.c_str()) != 0) {
            print_to_stderr("Failed to remove old log file " + candidates[i].path.string() + ": " +
                            std::strerror(errno) + "\n");
        }
    }
}

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, Now now, std::size_t capacity)
    : dir_(std::move(dir)), now_(std::move(now)), capacity_(capacity) {}

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(
    std::filesystem::path dir, Now now, std::size_t capacity) {
    std::unique_ptr<DailyFileWriter> writer(
        new DailyFileWriter(std::move(dir), std::move(now), capacity));
    if (auto opened = writer->open_today(); !opened) {
        return std::unexpected(opened.error());
    }
    // Started only after the first file is open, so run begins with a valid descriptor. The raw
    // pointer stays good because the destructor joins the thread.
    writer->thread_ = std::jthread([raw = writer.get()](std::stop_token stop) { raw->run(stop); });
    return writer;
}

DailyFileWriter::~DailyFileWriter() {
    // The stop request wakes the thread, which still writes what is queued before it ends; only
    // then may the descriptor be closed.
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<void, std::string> DailyFileWriter::open_today() {
    auto now = now_();
    apply_file_count_rule(dir_);
    auto path = dir_ / daily_file_name(now);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // Any failure leads to one attempt at making the directory and a second open, so an existing
    // directory costs no extra call.
    if (fd < 0) {
        if (auto error = infra::create_private_directories(dir_)) {
            return std::unexpected("failed to create log directory: " + error.message());
        }
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return std::unexpected(std::string("failed to create log file: ") +
                                   std::strerror(errno));
        }
    }
    // The old file is closed only once the new one is open; a failed change of day therefore
    // leaves the old descriptor usable.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    next_day_ = next_utc_midnight(now);
    return {};
}

void DailyFileWriter::offer(std::string_view line) {
    {
        std::lock_guard lock(mutex_);
        // A batch already taken by the thread no longer counts here, so up to `capacity_` further
        // lines can wait while it is being written.
        if (queue_.size() >= capacity_) {
            return;
        }
        queue_.emplace_back(line);
        ++queued_;
    }
    wake_.notify_one();
}

bool DailyFileWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The target is fixed on entry, so lines offered during the wait cannot prolong it. Dropped
    // lines were never counted in `queued_`.
    auto target = queued_;
    return drained_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void DailyFileWriter::write_line(const std::string& line) {
    // The day is judged when a line is written, not when it is offered: one queued just before
    // midnight may land in the new file.
    if (now_() >= next_day_) {
        if (auto opened = open_today(); !opened) {
            print_to_stderr("Couldn't create writer for logs: " + opened.error() + "\n");
            // Puts off the next attempt to the following midnight; otherwise each line would try
            // again and print the same error. Until then lines go on into the old file.
            next_day_ = next_utc_midnight(now_());
        }
    }
    std::string_view rest = line;
    // write may take only part of the text, so the loop carries on with the remainder. Errors
    // other than an interruption give up the rest of this line. No newline is added, so a line has
    // to bring its own.
    while (!rest.empty()) {
        auto n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(std::size_t(n));
    }
}

void DailyFileWriter::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        // The wait returns with an empty queue only when a stop was requested, so the thread ends
        // with nothing left unwritten in the queue.
        if (queue_.empty()) {
            return;
        }
        std::deque<std::string> batch;
        // Taking the whole queue in one swap keeps the lock short, and offer can go on filling the
        // emptied queue during the writes.
        batch.swap(queue_);
        lock.unlock();
        for (const auto& line : batch) {
            write_line(line);
        }
        lock.lock();
        written_ += batch.size();
        drained_.notify_all();
    }
}

}  // namespace velmarin::server

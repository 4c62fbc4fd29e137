#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmarin::server {

inline constexpr std::uint64_t kLogSizeBudget = 64ull * 1024 * 1024;
inline constexpr std::size_t kDailyFilesKept = 14;
inline constexpr std::size_t kLogQueueCapacity = 128'000;

// "velmarin.2025-03-07.log" for any moment of that UTC day.
std::string daily_file_name(std::chrono::system_clock::time_point when);

// At start: deletes the oldest entries named "velmarin..." while they total more than the budget.
void apply_size_budget(const std::filesystem::path& dir, std::uint64_t budget = kLogSizeBudget);

// Before a daily file is opened: deletes the oldest log files until at most kept - 1 remain.
void apply_file_count_rule(const std::filesystem::path& dir, std::size_t kept = kDailyFilesKept);

// The log file of the current UTC day, written by one thread from a bounded queue; an emitting
// thread never waits for the disk.
class DailyFileWriter {
  public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // Fails with "failed to create log directory: ..." or "failed to create log file: ...".
    static std::expected<std::unique_ptr<DailyFileWriter>, std::string> open(
        std::filesystem::path dir, Now now = std::chrono::system_clock::now,
        std::size_t capacity = kLogQueueCapacity);
    ~DailyFileWriter();

    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // Queues one line; drops it when the queue is full.
    void offer(std::string_view line);
    // Waits until every queued line is written or the timeout passes; true when all were.
    bool flush(std::chrono::milliseconds timeout);

  private:
    DailyFileWriter(std::filesystem::path dir, Now now, std::size_t capacity);
    std::expected<void, std::string> open_today();
    void run(std::stop_token stop);
    void write_line(const std::string& line);

    std::filesystem::path dir_;
    Now now_;
    std::size_t capacity_;
    int fd_ = -1;
    std::chrono::system_clock::time_point next_day_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    std::jthread thread_;
};

}  // namespace velmarin::server

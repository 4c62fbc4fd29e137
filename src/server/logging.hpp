#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "domain/log.hpp"
#include "server/log_filter.hpp"

namespace velmarin::server {

class DailyFileWriter;

// The server's logger: filters, formats one line per event and writes it to standard error and,
// once the log file is open, to the daily file.
class ServerLogger final : public domain::log::Sink {
  public:
    ServerLogger(LogFilter filter, bool colour);

    bool enabled(domain::log::Level level, std::string_view target) override;
    void write(domain::log::Level level, std::string_view target, std::string_view message,
               std::span<const domain::log::Field> fields) override;

    // Publishes the file; a second call keeps the first file.
    void publish_file(std::unique_ptr<DailyFileWriter> file);
    bool has_file() const;
    bool flush(std::chrono::milliseconds timeout);
    const LogFilter& filter() const { return filter_; }

  private:
    void tee(std::string_view line);

    LogFilter filter_;
    bool colour_;
    std::atomic<DailyFileWriter*> file_{nullptr};
};

// Colour unless NO_COLOR holds a non-empty value that is valid UTF-8.
bool colour_from_env(const std::optional<std::string>& no_color);

// Installs the server's logger as the sink of every layer and routes gRPC's own log through it.
void init_logging();

// Opens the daily file under <data_dir>/logs; every failure is logged and leaves the console.
void open_log_file(const std::filesystem::path& data_dir);

// Waits, at most `timeout`, for the lines still queued for the file.
void flush_logs(std::chrono::milliseconds timeout);

}  // namespace velmarin::server

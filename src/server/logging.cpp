#include "server/logging.hpp"

#include "domain/utf8.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "infra/private_dirs.hpp"
#include "server/daily_file.hpp"
#include "server/log_format.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server::logging";

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

void write_stderr(std::string_view bytes) {
    std::lock_guard guard(stderr_lock());
    while (!bytes.empty()) {
        auto n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(std::size_t(n));
    }
}

// Never released: threads may log until the very end of the process.
ServerLogger* installed = nullptr;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

log::Level grpc_level(gpr_log_severity severity) {
    switch (severity) {
        case GPR_LOG_SEVERITY_DEBUG:
            return log::Level::Debug;
        case GPR_LOG_SEVERITY_INFO:
            // The transport's informational lines are about its own machinery.
            return log::Level::Debug;
        case GPR_LOG_SEVERITY_ERROR:
            return log::Level::Error;
    }
    return log::Level::Error;
}

// gRPC logs every thread of its synchronous server that could not start, and at the task limit
// that is nearly every call, each refused with RESOURCE_EXHAUSTED: a client holding the limit
// would fill the log. It is said once a minute instead, with the calls refused meanwhile.
class ThreadStartFailures {
  public:
    static constexpr std::string_view kGrpcText = "Could not create grpc_sync_server worker-thread";

    void note() {
        std::unique_lock lock(mutex_);
        ++refused_;
        const auto now = std::chrono::steady_clock::now();
        if (last_warned_ && now - *last_warned_ < std::chrono::minutes(1)) {
            return;
        }
        last_warned_ = now;
        const auto refused = std::exchange(refused_, 0);
        lock.unlock();
        log::warn("velmarin_server",
                  "gRPC calls were refused because no thread could be started for them; the "
                  "process is at its task limit",
                  {{"refused", std::to_string(refused)}});
    }

  private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_warned_;
    std::uint64_t refused_ = 0;
};

void grpc_log(gpr_log_func_args* args) {
    if (args->message != nullptr && args->message == ThreadStartFailures::kGrpcText) {
        static ThreadStartFailures failures;
        failures.note();
        return;
    }
    log::emit(grpc_level(args->severity), "grpc", args->message,
              {{"at", std::string(args->file) + ":" + std::to_string(args->line)}});
}

// The protobuf library's own complaints (a string that is not UTF-8, say) go through the filter
// like every other line instead of straight to standard error.
void protobuf_log(google::protobuf::LogLevel level, const char* filename, int line,
                  const std::string& message) {
    log::Level ours = log::Level::Error;
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            ours = log::Level::Debug;
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            ours = log::Level::Warn;
            break;
        default:
            ours = log::Level::Error;
            break;
    }
    log::emit(
        ours, "protobuf", message,
        {{"at", std::string(filename != nullptr ? filename : "") + ":" + std::to_string(line)}});
}

}  // namespace

ServerLogger::ServerLogger(LogFilter filter, bool colour)
    : filter_(std::move(filter)), colour_(colour) {}

bool ServerLogger::enabled(log::Level level, std::string_view target) {
    return filter_.enabled(level, target);
}

void ServerLogger::write(log::Level level, std::string_view target, std::string_view message,
                         std::span<const log::Field> fields) {
    // One reused buffer per thread; an event raised while formatting gets a fresh one.
    thread_local std::string buffer;
    thread_local bool busy = false;
    if (busy) {
        std::string fresh;
        format_line(fresh, std::chrono::system_clock::now(), level, target, message, fields,
                    colour_);
        tee(fresh);
        return;
    }
    busy = true;
    buffer.clear();
    format_line(buffer, std::chrono::system_clock::now(), level, target, message, fields, colour_);
    tee(buffer);
    busy = false;
}

void ServerLogger::tee(std::string_view line) {
    if (line.empty()) {
        return;
    }
    if (auto* file = file_.load(std::memory_order_acquire)) {
        file->offer(line);
    }
    write_stderr(line);
}

void ServerLogger::publish_file(std::unique_ptr<DailyFileWriter> file) {
    DailyFileWriter* expected = nullptr;
    if (file_.compare_exchange_strong(expected, file.get(), std::memory_order_acq_rel)) {
        file.release();
    }
}

bool ServerLogger::has_file() const {
    return file_.load(std::memory_order_acquire) != nullptr;
}

bool ServerLogger::flush(std::chrono::milliseconds timeout) {
    auto* file = file_.load(std::memory_order_acquire);
    return file == nullptr || file->flush(timeout);
}

bool colour_from_env(const std::optional<std::string>& no_color) {
    // A value that is not text is read as no value at all, like the log filter's.
    return !no_color || no_color->empty() || !domain::is_valid_utf8(*no_color);
}

void init_logging() {
    if (installed != nullptr) {
        return;
    }
    auto filter = LogFilter::from_env(env(std::string(LogFilter::kEnvVar).c_str()));
    installed = new ServerLogger(std::move(filter), colour_from_env(env("NO_COLOR")));
    // The facade holds a share; the process keeps its own pointer for flushing at exit.
    log::set_sink(std::shared_ptr<log::Sink>(installed, [](log::Sink*) {}));
    gpr_set_log_verbosity(installed->filter().enabled(log::Level::Debug, "grpc")
                              ? GPR_LOG_SEVERITY_DEBUG
                              : GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(grpc_log);
    google::protobuf::SetLogHandler(protobuf_log);
}

void open_log_file(const std::filesystem::path& data_dir) {
    if (installed == nullptr || installed->has_file()) {
        return;
    }
    auto dir = data_dir / "logs";
    if (auto error = infra::create_private_directories(dir)) {
        log::warn(kTarget, "no log file; the console is the only copy",
                  {{"path", dir.string()}, {"error", error.message()}});
        return;
    }
    // An existing directory may have been made more open by hand or by an older release.
    ::chmod(dir.c_str(), 0700);
    apply_size_budget(dir);
    auto writer = DailyFileWriter::open(dir);
    if (!writer) {
        log::warn(kTarget, "no log file; the console is the only copy",
                  {{"path", dir.string()}, {"error", writer.error()}});
        return;
    }
    installed->publish_file(std::move(*writer));
    log::info(kTarget, "logging here as well as to the console", {{"path", dir.string()}});
}

void flush_logs(std::chrono::milliseconds timeout) {
    if (installed != nullptr) {
        installed->flush(timeout);
    }
}

}  // namespace velmarin::server

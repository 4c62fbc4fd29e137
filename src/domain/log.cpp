/*
 * Sends each log event to the installed sink or, while there is none, to standard error. The sink
 * pointer is the only shared state; it is atomic, so set_sink may run while other threads emit.
 */
#include "domain/log.hpp"

#include <atomic>
#include <cstdio>

#include "domain/text_forms.hpp"

namespace velmarin::domain::log {

namespace {

std::atomic<std::shared_ptr<Sink>>& current_sink() {
    // Built on first use, so events logged during static initialisation find it ready. Each load
    // takes its own reference, which keeps a sink alive through a write even if set_sink replaces
    // it meanwhile.
    static std::atomic<std::shared_ptr<Sink>> sink;
    return sink;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string quoted(std::string_view text) {
    return debug_quoted(text);
}

std::string list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + debug_quoted(items[i]);
    }
    return out + "]";
}

void set_sink(std::shared_ptr<Sink> sink) {
    current_sink().store(std::move(sink));
}

bool enabled(Level level, std::string_view target) {
    if (auto sink = current_sink().load()) {
        return sink->enabled(level, target);
    }
    return level <= Level::Info;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
    if (auto sink = current_sink().load()) {
        if (sink->enabled(level, target)) {
            sink->write(level, target, message, fields);
        }
        // An event the sink refuses ends here and must not fall through to standard error.
        return;
    }
    // Same threshold as enabled(): levels are declared from Error to Trace, so greater means more
    // detailed.
    if (level > Level::Info) {
        return;
    }
    std::string line{level_name(level)};
    line.append(" ").append(target).append(": ").append(message);
    for (const auto& field : fields) {
        line.append(" ").append(field.name).append("=").append(field.value);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmarin::domain::log

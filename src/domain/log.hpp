#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one logging entry point of every layer. The server installs its logger as the sink at
// start; until then (and in tests that install nothing) events go to standard error as plain lines.
namespace velmarin::domain::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// A field's value as the line shows it. The emitting site chooses the rendering: the value as it
// stands ("displayed": paths, error texts), `quoted` for plain texts, `list` for lists of texts.
struct Field {
    std::string name;
    std::string value;
};

// "text" with quotes, backslashes and every character that would not show as itself escaped.
std::string quoted(std::string_view text);
// ["a", "b"]: each item quoted, separated by ", ".
std::string list(std::span<const std::string> items);

class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) = 0;
    virtual void write(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) = 0;
};

// Replaces the sink; nullptr restores the standard-error fallback.
void set_sink(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    emit(Level::Debug, target, message, std::move(fields));
}

}  // namespace velmarin::domain::log

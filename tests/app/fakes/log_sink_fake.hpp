/*
 * Captures log events in memory so that a test can look them up by message and field. Installing
 * passes a new sink to the log domain's set_sink and hands back a shared pointer for reading; the
 * events stay readable through that pointer after uninstalling. Writers append and readers copy
 * under one mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/log.hpp"

namespace velmarin::app::testing {

struct LoggedEvent {
    domain::log::Level level;
    std::string target;
    std::string message;
    std::vector<domain::log::Field> fields;

    // The first field of that name wins; a missing one gives a placeholder text instead of
    // failing.
    std::string field(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.name == name) {
                return f.value;
            }
        }
        return "<absent>";
    }
};

// Takes every event at every level; installed for one test and removed with uninstall().
class FakeLogSink : public domain::log::Sink {
  public:
    static std::shared_ptr<FakeLogSink> install() {
        auto sink = std::make_shared<FakeLogSink>();
        domain::log::set_sink(sink);
        return sink;
    }
    static void uninstall() { domain::log::set_sink(nullptr); }

    bool enabled(domain::log::Level, std::string_view) override { return true; }
    void write(domain::log::Level level, std::string_view target, std::string_view message,
               std::span<const domain::log::Field> fields) override {
        std::lock_guard lock(mutex_);
        // The views and the span need not outlive the call, so the event keeps its own copies.
        events_.push_back(
            {level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
    }

    std::vector<LoggedEvent> with_message(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<LoggedEvent> found;
        for (const auto& event : events_) {
            if (event.message == message) {
                found.push_back(event);
            }
        }
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

}  // namespace velmarin::app::testing

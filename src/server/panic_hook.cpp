/*
 * Puts a terminate handler in place that reports the exception first and flushes second, so the
 * report is among the lines flushed.
 */
#include "server/panic_hook.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>

#include "app/sync/panic_report.hpp"
#include "server/logging.hpp"

namespace velmarin::server {

namespace {

std::terminate_handler kept_handler = nullptr;

std::string thread_name() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "unnamed";
    }
    return name;
}

[[noreturn]] void on_terminate() {
    app::report_panic(thread_name(), std::current_exception());
    flush_logs(std::chrono::seconds(1));
    if (kept_handler != nullptr) {
        // A terminate handler should not return; if this one does, `abort` still ends the process.
        kept_handler();
    }
    std::abort();
}

}  // namespace

void install_panic_hook() {
    // Call this once: a second call would keep `on_terminate` as its own predecessor, and it would
    // call itself.
    kept_handler = std::set_terminate(on_terminate);
}

}  // namespace velmarin::server

#include "app/sync/panic_report.hpp"

#include <string>

#include "app/sync/panic_counter.hpp"
#include "domain/log.hpp"

namespace velmarin::app {

namespace {

std::string describe(std::exception_ptr exception) {
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

void report_panic(std::string_view thread, std::exception_ptr exception) noexcept {
    // Count first: the fault is counted whatever the log filter lets through.
    count_panic();
    try {
        domain::log::error("velmarin_server", "a task panicked",
                           {{"at", describe(std::move(exception))},
                            {"thread", std::string(thread)},
                            {"total", std::to_string(panic_count())}});
    } catch (...) {
        // Logging ran out of memory; the count above is what the health report reads.
    }
}

}  // namespace velmarin::app

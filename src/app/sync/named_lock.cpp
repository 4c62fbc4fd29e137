#include "app/sync/named_lock.hpp"

#include "app/sync/panic_counter.hpp"
#include "domain/log.hpp"

namespace velmarin::app::detail {

void report_marked_lock(std::string_view name) {
    // Count first: the fault is counted whatever the log filter lets through.
    count_panic();
    domain::log::error("velmarin_app::sync",
                       "a task panicked while holding this lock; carrying on with what it left",
                       {{"guarded", std::string(name)}});
}

}  // namespace velmarin::app::detail

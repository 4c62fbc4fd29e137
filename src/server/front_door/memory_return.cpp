#include "server/front_door/memory_return.hpp"

#include <malloc.h>

#include <atomic>

namespace velmarin::server {

namespace {

std::atomic<bool> shed{false};
std::atomic<MemoryReturn::Clock::rep> last_shed{0};

}  // namespace

void MemoryReturn::note_shed(Clock::time_point now) {
    last_shed = now.time_since_epoch().count();
    shed = true;
}

bool MemoryReturn::give_back_if_quiet(Clock::time_point now, Clock::duration quiet) {
    if (!shed || now - Clock::time_point(Clock::duration(last_shed.load())) < quiet) {
        return false;
    }
    shed = false;
    ::malloc_trim(0);
    return true;
}

}  // namespace velmarin::server

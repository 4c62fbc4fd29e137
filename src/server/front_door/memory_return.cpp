#include "server/front_door/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace velmarin::server {

namespace {

std::atomic<bool> shed{false};
std::atomic<MemoryReturn::Clock::rep> last_shed{0};
// Handing memory back makes every thread of the process flush its address translations, once for
// each range given back: under a flood that sheds now and then, it is done every 20 s at most,
// which still hands back what a flood left within half a minute of its end.
constexpr std::chrono::seconds kGiveBackAtMostEvery{20};
std::optional<MemoryReturn::Clock::time_point> last_given;

}  // namespace

void MemoryReturn::note_shed(Clock::time_point now) {
    last_shed = now.time_since_epoch().count();
    shed = true;
}

bool MemoryReturn::give_back_if_quiet(Clock::time_point now, Clock::duration quiet) {
    if (!shed || now - Clock::time_point(Clock::duration(last_shed.load())) < quiet ||
        (last_given && now - *last_given < kGiveBackAtMostEvery)) {
        return false;
    }
    shed = false;
    last_given = now;
    ::malloc_trim(0);
    return true;
}

}  // namespace velmarin::server

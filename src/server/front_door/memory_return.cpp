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
// gRPC's threads free what a closed connection's calls held a little after the gate has closed
// it, under load some seconds later: what they freed goes back in a second pass this long after
// the first, unless the gates have shed more since.
constexpr std::chrono::seconds kSecondPassAfter{5};
std::optional<MemoryReturn::Clock::time_point> second_pass;
// Setting either threshold ends glibc's moving ones, so both are set. A block of 4 MiB or more
// gets a mapping of its own, unmapped when freed; smaller ones come from the arenas, where the
// moving threshold had put those up to about 2 MiB once the server had run a while.
constexpr int kMappedFrom = 4 << 20;
// A free that leaves more than this at an arena's end gives the rest back.
constexpr int kKeptAtArenaEnd = 1 << 20;

}  // namespace

void MemoryReturn::bound_arena_ends() {
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeptAtArenaEnd);
}

void MemoryReturn::note_shed(Clock::time_point now) {
    last_shed = now.time_since_epoch().count();
    shed = true;
}

bool MemoryReturn::give_back_if_quiet(Clock::time_point now, Clock::duration quiet) {
    if (shed) {
        second_pass.reset();
    }
    if (second_pass && now >= *second_pass) {
        second_pass.reset();
        ::malloc_trim(0);
        return true;
    }
    if (!shed || now - Clock::time_point(Clock::duration(last_shed.load())) < quiet ||
        (last_given && now - *last_given < kGiveBackAtMostEvery)) {
        return false;
    }
    shed = false;
    last_given = now;
    second_pass = now + kSecondPassAfter;
    ::malloc_trim(0);
    return true;
}

}  // namespace velmarin::server

#pragma once

#include <chrono>

namespace velmarin::server {

// glibc keeps what a flood's connections and calls freed for later use, so the process stays near
// its peak size long after the flood has gone. The gates say when they shed connections (cut off
// for flooding, past a bound, ended unused or unfinished, or many closed at once), and once that
// has been quiet for a while the freed memory is handed back to the system; never on a gate's
// own thread, and never while a flood goes on.
class MemoryReturn {
  public:
    using Clock = std::chrono::steady_clock;

    // Once, at the start, before any other thread: glibc gives each thread that allocates an arena
    // of its own (up to eight per processor) and keeps the free memory at the end of each while it
    // stays under a threshold that grows with the largest block ever freed; malloc_trim gives back
    // none of it in any arena but the first. A flood's streams pass through gRPC's threads and left
    // 18 to 26 MB resident at their arenas' ends. From here on a free that leaves more than 1 MiB
    // at an arena's end gives the rest back, and blocks under 4 MiB still come from the arenas, as
    // the grown threshold had them.
    static void bound_arena_ends();
    // From any gate's thread.
    static void note_shed(Clock::time_point now);
    // From one periodic task: hands back what is free when something was shed and nothing more
    // for `quiet`, and not within the last 20 s, and once more 5 s later unless more was shed
    // meanwhile; whether it did.
    static bool give_back_if_quiet(Clock::time_point now, Clock::duration quiet);
};

}  // namespace velmarin::server

/*
 * Checks how the server learns that it must stop and how it then winds down, with real child
 * processes and real signals on POSIX. StopRace gives each test its own signals, request slot and
 * stop source; first_stop_reason waits on these and on a ParentWatch and names the one that fired,
 * and stop_signal turns such a reason into a cancelled stop source and a drain window.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "server/parent_watch.hpp"
#include "server/readiness.hpp"
#include "server/stop.hpp"

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Kind = StopReason::Kind;

// A child that waits to be killed.
pid_t start_child() {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it never runs the exit handlers or flushes the output
    // buffers it copied from the test process.
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

TEST(ParentWatch, TellsALiveProcessFromAGoneOne) {
    EXPECT_FALSE(ParentWatch(std::nullopt).gone());
    EXPECT_FALSE(ParentWatch(std::uint32_t(::getpid())).gone());

    pid_t child = start_child();
    ParentWatch watch{std::uint32_t(child)};
    EXPECT_FALSE(watch.gone());
    ::kill(child, SIGKILL);
    // Ended but not yet reaped: signal 0 would still find it, the watch must not.
    if (watch.fd() >= 0) {
        // WNOWAIT waits for the death but leaves the child unreaped, so its id stays taken while
        // the watch is asked and waitpid can still collect it.
        siginfo_t info{};
        ::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT);
        EXPECT_TRUE(watch.gone());
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(watch.gone());
    EXPECT_TRUE(ParentWatch(std::uint32_t(child)).gone_at_start());
}

TEST(ParentWatch, AnIdThatNoProcessCanHaveIsGoneAtOnce) {
    // Neither id fits a positive pid_t: cast to one, 4294967295 turns into -1, which kill would
    // take as every process it may signal.
    for (std::uint32_t pid : {std::uint32_t(INT_MAX) + 1, 4294967295u}) {
        ParentWatch watch(pid);
        EXPECT_TRUE(watch.gone_at_start()) << pid;
        EXPECT_TRUE(watch.gone()) << pid;
    }
}

class StopRace : public ::testing::Test {
  protected:
    StopSignals signals_;
    StopRequests requests_;
    std::stop_source service_;
};

TEST_F(StopRace, ARequestCarriesItsWindowAndRoomIsForOne) {
    EXPECT_TRUE(requests_.try_send(2000ms));
    EXPECT_FALSE(requests_.has_room());
    EXPECT_FALSE(requests_.try_send(10ms));
    auto reason =
        first_stop_reason(signals_, ParentWatch(std::nullopt), requests_, service_.get_token());
    EXPECT_EQ(reason.kind, Kind::Requested);
    EXPECT_EQ(reason.window, 2000ms);
    requests_.close();
    EXPECT_FALSE(requests_.try_send(10ms));
}

TEST_F(StopRace, EachSourceEndsTheWait) {
    service_.request_stop();
    EXPECT_EQ(
        first_stop_reason(signals_, ParentWatch(std::nullopt), requests_, service_.get_token())
            .kind,
        Kind::ServiceManager);

    // A stop_source cannot be reset, so the later rounds need a fresh one to keep the service
    // manager out of the race.
    std::stop_source quiet;
    ::raise(SIGTERM);
    EXPECT_EQ(
        first_stop_reason(signals_, ParentWatch(std::nullopt), requests_, quiet.get_token()).kind,
        Kind::Terminated);
    ::raise(SIGINT);
    EXPECT_EQ(
        first_stop_reason(signals_, ParentWatch(std::nullopt), requests_, quiet.get_token()).kind,
        Kind::Interrupted);

    pid_t child = start_child();
    ParentWatch parent{std::uint32_t(child)};
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto reason = first_stop_reason(signals_, parent, requests_, quiet.get_token());
    EXPECT_EQ(reason.kind, Kind::ParentGone);
    EXPECT_EQ(reason.pid, std::uint32_t(child));
}

TEST_F(StopRace, TheStopCancelsAndGivesTheWindow) {
    std::stop_source stop;
    bool drained = false;
    auto window = stop_signal({Kind::Requested, 0, 250ms}, stop, [&] { drained = true; });
    EXPECT_EQ(window, 250ms);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(stop.stop_requested());
    std::stop_source again;
    // An empty callback is allowed, and a reason without a window gets the default.
    EXPECT_EQ(stop_signal({Kind::Terminated}, again, {}), kDefaultDrainWindow);
}

TEST(Readiness, TheLineHasOneExactShape) {
    EXPECT_EQ(readiness_line(8443, 1234),
              "{\"ready\":true,\"port\":8443,\"pid\":1234,\"version\":\"1.7.1\","
              "\"protocol\":{\"major\":1,\"minor\":2}}\n");
}

}  // namespace
}  // namespace velmarin::server

/*
 * Checks TaskGroup's named background tasks: how a stop reaches them, what becomes of an exception
 * and how periodic ones repeat. Tasks report back through a Watch or an atomic declared before the
 * group, so these outlive the threads that use them. A recording sink, installed for the whole
 * process by the fixture, captures the error that is logged when a task throws.
 */
#include "app/sync/task_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sync/panic_counter.hpp"
#include "app/sync/watch.hpp"
#include "domain/log.hpp"

namespace {

namespace log = velmarin::domain::log;
using velmarin::app::panic_count;
using velmarin::app::TaskGroup;
using velmarin::app::wait_or_stop;
using velmarin::app::Watch;
using namespace std::chrono_literals;

struct Event {
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
};

class RecordingSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message,
               std::span<const log::Field> fields) override {
        // Only errors are kept, so that other log lines do not upset the count of events.
        if (level != log::Level::Error) {
            return;
        }
        // Tasks log from their own threads while a test may be reading, so both sides take the
        // lock.
        std::scoped_lock lock(mutex_);
        events_.push_back(
            {std::string(target), std::string(message), {fields.begin(), fields.end()}});
    }
    std::vector<Event> events() {
        std::scoped_lock lock(mutex_);
        // Returns a copy, which stays valid after the lock is released even if more events arrive.
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

class TaskGroupTest : public ::testing::Test {
  protected:
    void SetUp() override { log::set_sink(sink_); }
    // The sink is global, so it is removed to keep later tests from writing into this one.
    void TearDown() override { log::set_sink(nullptr); }
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

std::string field(const Event& event, const std::string& name) {
    for (const auto& f : event.fields) {
        if (f.name == name) {
            return f.value;
        }
    }
    // An absent field yields this marker, so the comparison fails with a readable text instead of
    // matching an empty value.
    return "<missing>";
}

TEST_F(TaskGroupTest, AStopWakesAPeriodicTaskAtOnce) {
    // The period is far longer than any test may take: the join returns only because the stop
    // cuts the wait short.
    Watch<int> runs(0);
    TaskGroup group;
    group.spawn_periodic("sweep", 24h, [&](std::stop_token) { runs.publish(1); });
    // Waits for a version above 0, that is for the first publish. It returns only because the
    // first run comes at once and not after the 24 hours.
    ASSERT_TRUE(runs.changed(0).has_value());
    group.request_stop();
    group.join();
    // Version 1 means a single publish: the stop ended the wait without causing one more run.
    EXPECT_EQ(runs.current().version, 1U);
}

TEST_F(TaskGroupTest, TheProcessStopSignalStopsTheGroup) {
    std::stop_source process;
    // The group is tied to the process's stop source, so the stop below reaches the task without a
    // call to group.request_stop.
    TaskGroup group(process);
    std::atomic<bool> saw_stop = false;
    group.spawn("waiter", [&](std::stop_token stop) {
        // True means that the period ended and false that a stop came, so this loop is left only
        // on a stop.
        while (wait_or_stop(stop, 24h)) {
        }
        saw_stop = stop.stop_requested();
    });
    process.request_stop();
    group.join();
    EXPECT_TRUE(saw_stop);
}

TEST_F(TaskGroupTest, ATaskThatThrowsIsCountedAndLoggedAndTheOthersKeepRunning) {
    const auto before = panic_count();
    Watch<int> survivor(0);
    {
        TaskGroup group;
        group.spawn("relay sweep", [](std::stop_token) { throw std::runtime_error("broken row"); });
        group.spawn("announcer", [&](std::stop_token) { survivor.publish(1); });
    }
    // Leaving the scope above destroyed the group and waited for its tasks, so the value, the
    // count and the log are complete here.
    EXPECT_EQ(survivor.current().value, 1);
    EXPECT_EQ(panic_count(), before + 1);

    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, "a task panicked");
    EXPECT_EQ(events[0].target, "velmarin_server");
    EXPECT_EQ(field(events[0], "thread"), "relay sweep");
    // The field holds the text of the exception, while "thread" holds the name given to spawn.
    EXPECT_EQ(field(events[0], "at"), "broken row");
    EXPECT_EQ(field(events[0], "total"), std::to_string(before + 1));
}

TEST_F(TaskGroupTest, APeriodicTaskRunsAgainAfterARunThatThrew) {
    const auto before = panic_count();
    Watch<int> runs(0);
    TaskGroup group;
    group.spawn_periodic("refresh", 1ns, [&](std::stop_token) {
        // publish returns the value it replaced. The first run replaces 0 with 1 and throws; the
        // second replaces 1 with 2 and carries on, as do later ones.
        if (runs.publish(runs.current().value + 1) == 0) {
            throw std::runtime_error("first run fails");
        }
    });
    // Waits for a version above 1, which only a second run can bring about, so it proves that the
    // task survived the throw.
    ASSERT_TRUE(runs.changed(1).has_value());
    group.request_stop();
    group.join();
    // With a period of 1ns more runs may fit in before the stop, so two is only the lower bound.
    EXPECT_GE(runs.current().value, 2);
    EXPECT_EQ(panic_count(), before + 1);
}

TEST(WaitOrStop, AnswersFalseAtOnceWhenAlreadyStoppedAndTrueWhenThePeriodEnds) {
    std::stop_source stop;
    EXPECT_TRUE(wait_or_stop(stop.get_token(), 1ns));
    stop.request_stop();
    EXPECT_FALSE(wait_or_stop(stop.get_token(), 24h));
}

}  // namespace

/*
 * Checks what happens to a lock whose holder left by an exception: the next caller still gets the
 * state, and each acquisition tested after that raises the panic count by one and reports an error
 * to the log sink. The tests install a recording sink, break or release the lock, then take it
 * again and compare. The count is shared and not reset between tests, so they compare it with a
 * reading taken just before.
 */
#include "app/sync/named_lock.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/port/fault_counter.hpp"
#include "app/sync/panic_counter.hpp"
#include "domain/log.hpp"

namespace {

namespace log = velmarin::domain::log;
using velmarin::app::Guarded;
using velmarin::app::lock_or_recover;
using velmarin::app::panic_count;

struct Recorded {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
};

class RecordingSink : public log::Sink {
  public:
    explicit RecordingSink(bool on) : on_(on) {}
    bool enabled(log::Level, std::string_view) override { return on_; }
    // Does not look at `on_` itself: with the sink off, `events` stays empty only if the caller
    // asks enabled() first.
    void write(log::Level level, std::string_view target, std::string_view message,
               std::span<const log::Field> fields) override {
        events.push_back(
            {level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
    }
    std::vector<Recorded> events;

  private:
    bool on_;
};

class NamedLock : public ::testing::Test {
  protected:
    // The sink is global; left in place, it would go on receiving the events of later tests.
    void TearDown() override { log::set_sink(nullptr); }
};

// The guard lives inside the try block, so unwinding destroys it while the exception is still in
// flight, before the handler runs. That is what marks the lock; the 7 written beforehand stays.
void throw_while_holding(Guarded<int>& state) {
    try {
        auto guard = lock_or_recover(state, "the scheduler");
        *guard = 7;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
}

TEST_F(NamedLock, AHolderThatThrewIsCountedAndLoggedOnEveryLaterAcquisition) {
    auto sink = std::make_shared<RecordingSink>(true);
    log::set_sink(sink);
    Guarded<int> state{0};
    throw_while_holding(state);
    // The throw itself logs nothing; the report comes with the next acquisition.
    EXPECT_TRUE(sink->events.empty());

    const auto before = panic_count();
    {
        auto guard = lock_or_recover(state, "the scheduler");
        EXPECT_EQ(*guard, 7) << "the state is handed over as the holder left it";
    }
    EXPECT_EQ(panic_count(), before + 1);
    { auto guard = lock_or_recover(state, "the scheduler"); }
    // Taking the lock once does not clear the mark, so the second acquisition counts again and two
    // events are expected below.
    EXPECT_EQ(panic_count(), before + 2);

    ASSERT_EQ(sink->events.size(), 2u);
    for (const auto& event : sink->events) {
        EXPECT_EQ(event.level, log::Level::Error);
        EXPECT_EQ(event.target, "velmarin_app::sync");
        EXPECT_EQ(event.message,
                  "a task panicked while holding this lock; carrying on with what it left");
        ASSERT_EQ(event.fields.size(), 1u);
        EXPECT_EQ(event.fields[0].name, "guarded");
        EXPECT_EQ(event.fields[0].value, "the scheduler");
    }
    // The port's counter must show the same number as panic_count(), not a tally of its own.
    EXPECT_EQ(velmarin::app::ProcessFaultCounter{}.faults(), panic_count());
}

TEST_F(NamedLock, CountsEvenWhenLoggingIsFilteredOut) {
    auto sink = std::make_shared<RecordingSink>(false);
    log::set_sink(sink);
    Guarded<int> state{0};
    throw_while_holding(state);
    const auto before = panic_count();
    { auto guard = lock_or_recover(state, "the scheduler"); }
    // The count must not hang on the sink's answer to enabled().
    EXPECT_EQ(panic_count(), before + 1);
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(NamedLock, AnExceptionThrownAfterTheLockWasReleasedLeavesItClean) {
    auto sink = std::make_shared<RecordingSink>(true);
    log::set_sink(sink);
    Guarded<int> state{0};
    try {
        { auto guard = lock_or_recover(state, "the card arrangement"); }
        // The inner braces have already released the guard, so this exception does not unwind
        // through a held lock.
        throw std::runtime_error("after release");
    } catch (const std::runtime_error&) {
    }
    const auto before = panic_count();
    { auto guard = lock_or_recover(state, "the card arrangement"); }
    EXPECT_EQ(panic_count(), before);
    EXPECT_TRUE(sink->events.empty());
}

}  // namespace

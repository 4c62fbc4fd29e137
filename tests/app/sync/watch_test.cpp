/*
 * Checks Watch, which holds one current value with a version that rises on publish. A reader
 * passes the version it last saw to changed and waits until there is a newer one, so it may skip
 * values but does not miss the latest. A close or a stop ends a wait that has nothing new.
 */
#include "app/sync/watch.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarin::app::Watch;

TEST(Watch, AReaderThatFellBehindSeesOnlyTheLatestValue) {
    Watch<std::string> watch("first");
    const auto start = watch.current();
    EXPECT_EQ(watch.publish("second"), "first");
    EXPECT_EQ(watch.publish("third"), "second");

    const auto seen = watch.changed(start.version);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->value, "third");
    // Two publishes raise the version by two, so the reader can tell that it skipped "second".
    EXPECT_EQ(seen->version, start.version + 2);
}

TEST(Watch, APublishWakesEveryWaitingReader) {
    Watch<int> watch(0);
    const auto version = watch.current().version;
    std::vector<std::optional<int>> seen(3);
    {
        // The inner scope joins the readers before their slots are read.
        std::vector<std::jthread> readers;
        for (auto& slot : seen) {
            // The version was taken before the publish, so a reader that starts late still sees 7
            // as new and does not wait for another.
            readers.emplace_back([&watch, &slot, version] {
                if (auto change = watch.changed(version)) {
                    slot = change->value;
                }
            });
        }
        watch.publish(7);
    }
    for (const auto& value : seen) {
        EXPECT_EQ(value, 7);
    }
}

TEST(Watch, CloseAndStopEndAWaitWithNothing) {
    Watch<int> watch(0);
    const auto version = watch.current().version;

    std::stop_source stop;
    std::optional<Watch<int>::Seen> stopped;
    std::jthread stopped_reader([&] { stopped = watch.changed(version, stop.get_token()); });
    stop.request_stop();
    stopped_reader.join();
    // The stop ended only this reader's wait, so the same watch serves for the close below.
    EXPECT_FALSE(stopped.has_value());

    std::optional<Watch<int>::Seen> closed;
    std::jthread closed_reader([&] { closed = watch.changed(version); });
    watch.close();
    closed_reader.join();
    EXPECT_FALSE(closed.has_value());
}

TEST(Watch, AClosedWatchStillHandsOverAChangeTheReaderHasNotSeen) {
    Watch<int> watch(0);
    const auto version = watch.current().version;
    watch.publish(5);
    watch.close();
    // The version seen is older than the current one, so the change is delivered before the close
    // counts.
    const auto seen = watch.changed(version);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->value, 5);
}

}  // namespace

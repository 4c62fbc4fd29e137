#include <gtest/gtest.h>

#include "services/device_message.hpp"
#include "services/offset_segments.hpp"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;

TEST(DeviceMessage, NamesTheDeviceAndRoundsItsMemoryDown) {
    domain::DeviceInfo described;
    described.name = "CUDA0";
    described.description = "NVIDIA GeForce RTX 4060";
    described.total_bytes = 8'589'934'591;
    described.free_bytes = 1'048'575;
    auto message = device_message(described, "cuda");
    EXPECT_EQ(message.name(), "NVIDIA GeForce RTX 4060");
    EXPECT_EQ(message.backend(), "cuda");
    EXPECT_EQ(message.total_mib(), 8191u);
    EXPECT_EQ(message.free_mib(), 0u);

    domain::DeviceInfo bare;
    bare.name = "Vulkan0";
    EXPECT_EQ(device_message(bare, "vulkan").name(), "Vulkan0");
}

TEST(OffsetSegments, ShiftsAWindowOntoTheRecording) {
    std::vector<domain::TranscriptSegment> running{{"first", {}, 0s, 500ms}};
    std::vector<domain::TranscriptSegment> window{
        {"a", {{"\xe2\x82", 0.5F}}, 500ms, 1s},
        {"b", {}, 999'999'999ns, 1'000'000'001ns},
    };
    offset_segments(std::move(window), 30s, running);
    ASSERT_EQ(running.size(), 3u);
    EXPECT_EQ(running[1].start, 30'500ms);
    EXPECT_EQ(running[1].end, 31s);
    EXPECT_EQ(running[1].tokens[0].text, "\xe2\x82");
    EXPECT_EQ(running[2].start, 30s + 999'999'999ns);
    EXPECT_EQ(running[2].end, 31s + 1ns);

    offset_segments({}, 5s, running);
    EXPECT_EQ(running.size(), 3u);
}

}  // namespace
}  // namespace velmarin::services

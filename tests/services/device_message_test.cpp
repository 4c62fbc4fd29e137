#include <gtest/gtest.h>

#include "services/device_message.hpp"

namespace velmarin::services {
namespace {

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

}  // namespace
}  // namespace velmarin::services

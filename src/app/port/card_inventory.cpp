/*
 * Sorts a device list into three answers, keeping an empty list apart from one without graphics.
 */
#include "app/port/card_inventory.hpp"

#include <algorithm>

namespace velmarin::app {

GraphicsPresent has_graphics_device(std::span<const domain::DeviceInfo> devices) {
    // any_of is false for an empty range, which would otherwise answer No.
    if (devices.empty()) {
        return GraphicsPresent::NoDevices;
    }
    const bool graphics = std::ranges::any_of(devices, [](const domain::DeviceInfo& device) {
        return device.kind.code == domain::CardKind::Code::Graphics ||
               device.kind.code == domain::CardKind::Code::Integrated;
    });
    return graphics ? GraphicsPresent::Yes : GraphicsPresent::No;
}

}  // namespace velmarin::app

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/cards.hpp"

namespace velmarin::app {

// Whether the speech runtime listed a graphics device; the numbers are those of the health view.
enum class GraphicsPresent : std::uint8_t { No = 0, Yes = 1, NoDevices = 2 };

// NoDevices for an empty list; Yes when some device is a graphics card or integrated graphics.
GraphicsPresent has_graphics_device(std::span<const domain::DeviceInfo> devices);

// The compute facts of this machine, as the health report reads them.
struct ComputeFacts {
    std::string backend;                      // the speech runtime's backend
    std::vector<domain::DeviceInfo> devices;  // the runtime's devices
    std::vector<std::string> missing_cards;   // descriptions of remembered cards not present
    std::optional<std::string> card;  // the graphics card the graphics driver named at start-up
    bool by_choice = false;           // decoding was put on the processor by --cpu
    std::optional<bool> accelerated;
    GraphicsPresent graphics_present = GraphicsPresent::NoDevices;
    bool service_managed = false;  // started by a service manager, which restarts it by name
};

class CardInventory {
  public:
    virtual ~CardInventory() = default;

    // Nothing when the speech runtime reported nothing.
    virtual std::optional<ComputeFacts> facts() const = 0;
};

}  // namespace velmarin::app

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cards.hpp"
#include "domain/errors.hpp"

namespace velmarin::llm {

// One device as `llama-server --list-devices` names it.
struct ListedDevice {
    std::string name;
    std::string description;

    friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

// Where the layout pass runs: the processor (nothing), or the device of that name.
using InstructDevice = std::optional<std::string>;

// `Processor` or `Device("<name>")`, for the log.
std::string debug(const InstructDevice& device);

// "  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)" gives the name "Vulkan0" and
// the description "NVIDIA GeForce RTX 3060"; any other line gives nothing.
std::optional<ListedDevice> parse_device_line(std::string_view line);

// The device lines of a whole listing, in order.
std::vector<ListedDevice> parse_device_listing(std::string_view output);

// The child's arguments that put the model on `device`; `gpu_layers` counts only on the
// processor.
std::vector<std::string> device_arguments(const InstructDevice& device, std::uint32_t gpu_layers);

// The listed device that is this card: matched by description, then by the card's position among
// the cards described alike.
std::expected<InstructDevice, domain::InstructError> match_card(
    const domain::Card& card, const std::vector<ListedDevice>& listed);

}  // namespace velmarin::llm

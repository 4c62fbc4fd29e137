/*
 * Turns a device listing printed as text into name and description pairs, then picks the entry
 * that corresponds to a card the program already knows. A listing is split into lines, and each
 * line that passes the shape check becomes one entry, in printed order. That order matters later,
 * because a card among identical ones is found by its position. The chosen name, or nothing for
 * the processor, finally decides the child's arguments.
 */
#include "llm/devices.hpp"

#include <cctype>

#include "domain/text_forms.hpp"

namespace velmarin::llm {

namespace {

std::string_view trim(std::string_view text) {
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string debug(const InstructDevice& device) {
    if (!device) {
        return "Processor";
    }
    return "Device(" + domain::debug_quoted(*device) + ")";
}

std::optional<ListedDevice> parse_device_line(std::string_view line) {
    line = trim(line);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // A name has no space, starts with a letter and ends with a digit, so "Vulkan0" passes while a
    // message such as "error: no driver" is dropped.
    const auto name = line.substr(0, colon);
    if (name.empty() || name.find(' ') != std::string_view::npos ||
        !is_ascii_letter(name.front()) || !is_ascii_digit(name.back())) {
        return std::nullopt;
    }
    auto description = line.substr(colon + 2);
    // Only the last " (" is cut, so a description with parentheses of its own keeps them and loses
    // just the memory figures.
    if (const auto paren = description.rfind(" ("); paren != std::string_view::npos) {
        description = description.substr(0, paren);
    }
    description = trim(description);
    if (description.empty()) {
        return std::nullopt;
    }
    return ListedDevice{.name = std::string(name), .description = std::string(description)};
}

std::vector<ListedDevice> parse_device_listing(std::string_view output) {
    std::vector<ListedDevice> devices;
    while (!output.empty()) {
        const auto end = output.find('\n');
        if (auto device = parse_device_line(output.substr(0, end))) {
            devices.push_back(std::move(*device));
        }
        if (end == std::string_view::npos) {
            break;
        }
        output.remove_prefix(end + 1);
    }
    return devices;
}

std::vector<std::string> device_arguments(const InstructDevice& device, std::uint32_t gpu_layers) {
    if (!device) {
        return {"--n-gpu-layers", std::to_string(gpu_layers)};
    }
    return {"--device", *device, "--split-mode", "none", "--n-gpu-layers", "all"};
}

std::expected<InstructDevice, domain::InstructError> match_card(
    const domain::Card& card, const std::vector<ListedDevice>& listed) {
    const std::string& text = card.description.empty() ? card.name : card.description;
    std::vector<const ListedDevice*> alike;
    for (const auto& device : listed) {
        if (device.description == text) {
            alike.push_back(&device);
        }
    }
    if (alike.empty()) {
        return std::unexpected(domain::InstructError::no_device(text));
    }
    // A single match is taken without looking at the card's ordinal or its ambiguous mark.
    if (alike.size() == 1) {
        return alike.front()->name;
    }
    if (card.ambiguous) {
        return std::unexpected(domain::InstructError::no_device(
            text + " (two cards are described identically and neither runtime reports a bus id)"));
    }
    // Ordinals count from zero: with two alike, 0 and 1 choose an entry and 2 is an error.
    if (card.ordinal >= alike.size()) {
        return std::unexpected(domain::InstructError::no_device(text));
    }
    return alike[card.ordinal]->name;
}

}  // namespace velmarin::llm

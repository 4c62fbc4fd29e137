/*
 * Turns the runtime's own listing of devices into the arguments that put a model on one of them,
 * and pins each step on literal text. A listing is read line by line into pairs of name and
 * description, a card is matched to one pair by its description and then by its position, and the
 * name found selects the child's arguments. The functions are called directly, so no runtime and
 * no graphics card is needed.
 */
#include "llm/devices.hpp"

#include <gtest/gtest.h>

namespace velmarin::llm {
namespace {

// The closing parentheses with the memory figures are cut off, but "Tesla (T4)" keeps its own. A
// name is letters followed by digits, then a colon and a space; a description that is empty once
// the figures are gone makes the line no device.
TEST(DeviceLine, NameAndDescriptionOrNothing) {
    const struct {
        std::string line;
        std::optional<ListedDevice> device;
    } cases[] = {
        {"  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)",
         ListedDevice{.name = "Vulkan0", .description = "NVIDIA GeForce RTX 3060"}},
        {"CUDA1: Tesla (T4) (15000 MiB, 14000 MiB free)",
         ListedDevice{.name = "CUDA1", .description = "Tesla (T4)"}},
        {"CUDA0: A card without figures",
         ListedDevice{.name = "CUDA0", .description = "A card without figures"}},
        {"Available devices:", std::nullopt},
        {"  (none)", std::nullopt},
        {"Vulkan0:", std::nullopt},
        {"Vulkan0:NVIDIA", std::nullopt},
        {"Vulkan 0: NVIDIA", std::nullopt},
        {"Vulkan: NVIDIA", std::nullopt},
        {"0Vulkan0: NVIDIA", std::nullopt},
        {"Vulkan0:  (12288 MiB)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_device_line(c.line), c.device) << c.line;
    }
}

// The heading and the noise are skipped without ending the listing, so CUDA1 after the noise is
// still found.
TEST(DeviceLine, AListingKeepsItsDeviceLinesInOrder) {
    EXPECT_EQ(
        parse_device_listing("Available devices:\n  CUDA0: A (1 MiB)\nnoise\n  CUDA1: B (2 MiB)"),
        (std::vector<ListedDevice>{{.name = "CUDA0", .description = "A"},
                                   {.name = "CUDA1", .description = "B"}}));
    EXPECT_TRUE(parse_device_listing("Available devices:\n  (none)\n").empty());
}

TEST(DeviceArguments, TheProcessorTakesTheLayerCountADeviceTakesAll) {
    EXPECT_EQ(device_arguments(std::nullopt, 0), (std::vector<std::string>{"--n-gpu-layers", "0"}));
    EXPECT_EQ(device_arguments(std::nullopt, 12),
              (std::vector<std::string>{"--n-gpu-layers", "12"}));
    // With a device the layer count of 12 is not used: the whole model goes there.
    EXPECT_EQ(device_arguments("CUDA1", 12),
              (std::vector<std::string>{"--device", "CUDA1", "--split-mode", "none",
                                        "--n-gpu-layers", "all"}));
    EXPECT_EQ(debug(std::nullopt), "Processor");
    EXPECT_EQ(debug("CUDA1"), "Device(\"CUDA1\")");
    // Quotes and line breaks come out escaped, which keeps the value on one line of a log.
    EXPECT_EQ(debug("a\"b\nc"), R"(Device("a\"b\nc"))");
}

// The name differs from the descriptions used below, so a match shows which of the two was
// compared.
domain::Card card(std::string description, std::uint64_t ordinal = 0, bool ambiguous = false) {
    return domain::Card{.id = *domain::CardId::parse("card"),
                        .name = "the name",
                        .description = std::move(description),
                        .kind = domain::CardKind::graphics(),
                        .ordinal = ordinal,
                        .ambiguous = ambiguous};
}

TEST(MatchCard, ByDescriptionThenByPosition) {
    const std::vector<ListedDevice> listed{{.name = "CUDA0", .description = "RTX 3060"},
                                           {.name = "CUDA1", .description = "RTX 4090"},
                                           {.name = "CUDA2", .description = "RTX 3060"}};
    EXPECT_EQ(match_card(card("RTX 4090"), listed).value(), "CUDA1");
    // The ordinal counts from zero among the devices of equal description, not in the whole
    // listing: 1 gives CUDA2, past the RTX 4090, and 2 finds nothing.
    EXPECT_EQ(match_card(card("RTX 3060", 0), listed).value(), "CUDA0");
    EXPECT_EQ(match_card(card("RTX 3060", 1), listed).value(), "CUDA2");
    EXPECT_EQ(match_card(card("RTX 3060", 2), listed).error(),
              domain::InstructError::no_device("RTX 3060"));
    // An ambiguous card is refused although ordinal 0 would fit CUDA0, because the position alone
    // does not tell which card is meant.
    EXPECT_EQ(match_card(card("RTX 3060", 0, true), listed).error(),
              domain::InstructError::no_device(
                  "RTX 3060 (two cards are described identically and neither runtime reports a "
                  "bus id)"));
    EXPECT_EQ(match_card(card("rtx 4090"), listed).error(),
              domain::InstructError::no_device("rtx 4090"));
    // A card without a description is matched by its name.
    EXPECT_EQ(match_card(card(""), {{.name = "CUDA0", .description = "the name"}}).value(),
              "CUDA0");
    EXPECT_EQ(match_card(card("RTX 4090"), {}).error(),
              domain::InstructError::no_device("RTX 4090"));
}

}  // namespace
}  // namespace velmarin::llm

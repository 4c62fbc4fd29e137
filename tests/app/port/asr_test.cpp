/*
 * Checks three decisions made from plain data: which requested options an engine will ignore, what
 * pace to report for a scheduler load, and whether a device list holds a graphics device. Small
 * builders supply the inputs, so each test spells out only the values it turns on.
 */
#include "app/port/asr.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/port/admission.hpp"
#include "app/port/card_inventory.hpp"

namespace {

using velmarin::app::CardLoad;
using velmarin::app::EngineCapabilities;
using velmarin::app::GraphicsPresent;
using velmarin::app::has_graphics_device;
using velmarin::app::JobPriority;
using velmarin::app::pace_hint;
using velmarin::app::priority_index;
using velmarin::app::SchedulerLoad;
using velmarin::app::unsupported_options;
using velmarin::app::UnsupportedOption;
using velmarin::domain::CardKind;
using velmarin::domain::DeviceInfo;
using velmarin::domain::PaceHint;
using velmarin::domain::Sensitive;
using velmarin::domain::TranscriptionOptions;

// The defaults have every option flag off, which the first test relies on.
EngineCapabilities none() {
    return EngineCapabilities{};
}

// Sets each option so that it counts as asked for. A beam of 5 asks for beam search, and the
// negated flag has to be false to ask for timestamps.
TranscriptionOptions everything() {
    TranscriptionOptions options;
    options.language = "de";
    options.initial_prompt = Sensitive("Dr. Hämmerle");
    options.beam_size = 5;
    options.no_timestamps = false;
    return options;
}

TEST(UnsupportedOptions, AnEngineWithoutFlagsIgnoresEveryOptionAskedForInOrder) {
    // Comparing whole vectors fixes the order of the list as well as its contents.
    EXPECT_EQ(unsupported_options(none(), everything()),
              (std::vector<UnsupportedOption>{
                  UnsupportedOption::Language, UnsupportedOption::InitialPrompt,
                  UnsupportedOption::BeamSearch, UnsupportedOption::Timestamps}));
}

TEST(UnsupportedOptions, OptionsNotAskedForAreNeverListed) {
    TranscriptionOptions options;  // no language, no prompt
    // A beam of 1 is no beam search, and no_timestamps = true asks for nothing, so even an engine
    // without flags has nothing to ignore.
    options.beam_size = 1;
    options.no_timestamps = true;
    EXPECT_TRUE(unsupported_options(none(), options).empty());
}

TEST(UnsupportedOptions, AnEngineThatHonoursEverythingListsNothing) {
    // Window and streaming match no option in the list, so leaving them off must not add an entry.
    const EngineCapabilities all{.window = std::nullopt,
                                 .streaming = false,
                                 .language = true,
                                 .initial_prompt = true,
                                 .beam_search = true,
                                 .timestamps = true};
    EXPECT_TRUE(unsupported_options(all, everything()).empty());
}

SchedulerLoad load(std::uint64_t interactive, std::uint64_t commit, std::uint64_t running,
                   std::uint64_t lanes) {
    SchedulerLoad l;
    // The queues are indexed by priority; going through priority_index keeps the test independent
    // of the order of the slots.
    l.queues[priority_index(JobPriority::Interactive)].depth = interactive;
    l.queues[priority_index(JobPriority::Commit)].depth = commit;
    l.running = running;
    l.lanes = lanes;
    return l;
}

struct PaceCase {
    const char* name;
    SchedulerLoad load;
    PaceHint expected;
};

TEST(PaceHint, FollowsTheQueuesAgainstTheLanes) {
    // Waiting interactive work matters only when no lane is free: 3 waiting with 1 of 2 lanes
    // running keeps up, 1 waiting with 2 of 2 running gives CommittedOnly. Waiting commits are
    // compared with the number of lanes, whatever is running, and must exceed it: 2 against 2
    // keeps up, 3 against 2 is behind. With no lanes a single commit is enough, as 1 > 0.
    const PaceCase cases[] = {
        {"idle", load(0, 0, 0, 2), PaceHint::KeepingUp},
        {"a free lane with interactive waiting", load(3, 0, 1, 2), PaceHint::KeepingUp},
        {"every lane busy, interactive waiting", load(1, 0, 2, 2), PaceHint::CommittedOnly},
        {"every lane busy, nothing interactive", load(0, 2, 2, 2), PaceHint::KeepingUp},
        {"more commits than lanes", load(0, 3, 0, 2), PaceHint::Behind},
        {"commits waiting with no lanes at all", load(0, 1, 0, 0), PaceHint::Behind},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pace_hint(c.load), c.expected) << c.name;
    }
}

TEST(HasGraphicsDevice, IsUnknownForNoDevicesAndYesForGraphicsOrIntegrated) {
    const auto dev = [](CardKind kind) { return DeviceInfo{.name = "d", .kind = kind}; };
    // An empty list has an answer of its own, so that knowing of no devices is not taken for
    // having no graphics.
    EXPECT_EQ(has_graphics_device({}), GraphicsPresent::NoDevices);
    // An accelerator alone does not count as graphics.
    const std::vector<DeviceInfo> processor{dev(CardKind::processor()),
                                            dev(CardKind::accelerator())};
    EXPECT_EQ(has_graphics_device(processor), GraphicsPresent::No);
    // One matching device is enough, wherever it stands in the list.
    const std::vector<DeviceInfo> integrated{dev(CardKind::processor()),
                                             dev(CardKind::integrated())};
    EXPECT_EQ(has_graphics_device(integrated), GraphicsPresent::Yes);
    const std::vector<DeviceInfo> graphics{dev(CardKind::graphics())};
    EXPECT_EQ(has_graphics_device(graphics), GraphicsPresent::Yes);
}

}  // namespace

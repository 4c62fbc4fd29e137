// Loading builds of the runtime, played by the stand-in where the real one cannot show the case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr_whisper/engine.hpp"
#include "asr_whisper/ffi.hpp"
#include "support.hpp"

namespace velmarin::asr {
namespace {

using ::testing::HasSubstr;

// Each device line gives the kind, total memory, free memory, the total repeated in the device's
// properties, then name, description and bus id parted by bars. Kind 0 gets no graphics number in
// these tests, while kinds 1 and 2 do. The null_device line makes the runtime meet a null handle
// between the two cards.
const std::string kTwoCards =
    "device 0 68719476736 34359738368 68719476736 CPU|AMD Ryzen 9 7950X|\n"
    "device 1 25769803776 20000000000 25769803776 CUDA0|NVIDIA GeForce RTX 4090|0000:01:00.0\n"
    "null_device\n"
    "device 1 25769803776 21000000000 25769803776 CUDA1|NVIDIA GeForce RTX 4090|0000:02:00.0\n";

TEST(RuntimeLoad, ListsDevicesInOrderWithGraphicsNumbersAndBusIds) {
    // The build is placed below native/cuda because the backend name is read from the directory
    // above it.
    test::StandinBuild build(kTwoCards, VELMARIN_STANDIN_WHISPER, "native/cuda/whisper");
    const auto runtime = WhisperRuntime::load(build.dir());
    ASSERT_TRUE(runtime.has_value()) << to_string(runtime.error());

    const auto& d = (*runtime)->devices();
    ASSERT_EQ(d.size(), 3U);  // the null handle takes no place
    EXPECT_EQ(d[0], (BackendDevice{"CPU", "AMD Ryzen 9 7950X", std::nullopt, std::nullopt, 0,
                                   68719476736, 34359738368}));
    // The fourth value is the graphics number and the fifth the kind. CUDA0 is second in the list
    // but has graphics number 0, since the processor before it is not counted.
    EXPECT_EQ(d[1], (BackendDevice{"CUDA0", "NVIDIA GeForce RTX 4090", "0000:01:00.0", 0, 1,
                                   25769803776, 20000000000}));
    EXPECT_EQ(d[2].gpu_index, 1U);
    EXPECT_EQ(d[2].bus_id, "0000:02:00.0");
    EXPECT_EQ((*runtime)->backend(), "cuda");
    EXPECT_EQ((*runtime)->version(), "1.9.1-standin");
    EXPECT_EQ((*runtime)->registries(), 1U);
}

// Ids come from the bus ids, with colons and dots turned into dashes: 0000:01:00.0 becomes
// pci-0000-01-00-0. Each round loads a separate copy of the library from a new directory, so equal
// ids show that they depend on neither the load nor the path.
TEST(RuntimeLoad, TwoCardsGetStableIdsThatLeadBackToTheirDevices) {
    std::vector<domain::CardId> first_ids;
    for (int round = 0; round < 2; ++round) {
        test::StandinBuild build(kTwoCards);
        EngineSettings settings = EngineSettings::defaults();
        settings.native_dir = build.dir();
        auto engine = load_runtime(settings);
        ASSERT_TRUE(engine.has_value());
        const auto cards = domain::devices_to_cards((*engine)->devices()->devices);
        ASSERT_EQ(cards.size(), 2U);
        EXPECT_EQ(cards[0].id.text(), "pci-0000-01-00-0");
        EXPECT_EQ(cards[1].id.text(), "pci-0000-02-00-0");
        for (std::uint32_t i = 0; i < cards.size(); ++i) {
            // The answer is the graphics number, not the place in the device list: the first card
            // is 0 although the processor holds place 0 there.
            EXPECT_EQ((*engine)->device_for_card(domain::LaneTarget::card(cards[i].id)), i);
        }
        std::vector<domain::CardId> ids{cards[0].id, cards[1].id};
        if (round == 0) {
            first_ids = ids;
        } else {
            EXPECT_EQ(ids, first_ids);
        }
    }
}

// Without a usable bus id, a card's id is its description in lowercase with dashes plus a number
// counted from 1 among cards of the same description. The two Radeon cards thus become
// radeon-rx-7600-1 and radeon-rx-7600-2, so their numbering rests on the order in which the
// devices are listed.
TEST(RuntimeLoad, CardsWithoutBusIdsAreTellApartByTheirOrder) {
    // The second card's properties disagree with its memory figure: its bus id is not believed.
    test::StandinBuild build(
        "device 2 4000 1000 4000 iGPU||\n"
        "device 1 8000 1000 8000 Vulkan0|Radeon RX 7600|\n"
        "device 1 8000 1000 9999 Vulkan1|Radeon RX 7600|0000:03:00.0\n");
    EngineSettings settings = EngineSettings::defaults();
    settings.native_dir = build.dir();
    auto engine = load_runtime(settings);
    ASSERT_TRUE(engine.has_value());
    const auto& devices = (*engine)->runtime()->devices();
    // The total is 8000 but the properties say 9999, so the bus id that came with those properties
    // is dropped.
    EXPECT_FALSE(devices[2].bus_id.has_value());
    const auto cards = domain::devices_to_cards((*engine)->devices()->devices);
    ASSERT_EQ(cards.size(), 3U);
    EXPECT_EQ(cards[0].id.text(), "igpu-1");  // no description: the name stands in
    EXPECT_EQ(cards[1].id.text(), "radeon-rx-7600-1");
    EXPECT_EQ(cards[2].id.text(), "radeon-rx-7600-2");
    for (std::uint32_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ((*engine)->device_for_card(domain::LaneTarget::card(cards[i].id)), i);
    }
    // The default target leads to graphics device 0. The processor and a card that is not present
    // both give no device, so a caller cannot tell those two apart by this answer alone.
    EXPECT_EQ((*engine)->device_for_card(domain::LaneTarget::default_target()), 0U);
    EXPECT_EQ((*engine)->device_for_card(domain::LaneTarget::processor()), std::nullopt);
    EXPECT_EQ((*engine)->device_for_card(
                  domain::LaneTarget::card(*domain::CardId::parse("pci-0000-09-00-0"))),
              std::nullopt);
}

TEST(RuntimeLoad, LogsTheLoadedRuntime) {
    // The sink must be installed before the load, as it keeps only events written while it is in
    // place.
    test::CapturedLog log;
    test::StandinBuild build(kTwoCards);
    EngineSettings settings{build.dir(), 3, true};
    // taskset -c 4-7 under a quota of 1.5 processors: decodes on the processor get two threads.
    settings.allowance = {.processors = {4, 5, 6, 7}, .quota = 1.5};
    // Set by hand after the allowance, because the two are separate fields and the settings here
    // are not built by defaults().
    settings.processors = settings.allowance.usable();
    ASSERT_TRUE(load_runtime(settings).has_value());
    const auto events = log.with_message("whisper runtime loaded");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, domain::log::Level::Info);
    EXPECT_EQ(events[0].target, "velmarin_asr_whisper::engine");
    // The comparison covers the order of the fields as well as their values. The quota of 1.5 is
    // rounded up to 2 threads per decode, which is below the four processors allowed, while
    // threads_per_lane is still logged as the 3 that was set.
    EXPECT_EQ(test::pairs(events[0].fields),
              (std::vector<std::pair<std::string, std::string>>{{"version", "1.9.1-standin"},
                                                                {"backends", "1"},
                                                                {"devices", "3"},
                                                                {"accelerated", "true"},
                                                                {"threads_per_lane", "3"},
                                                                {"most_threads_per_decode", "2"},
                                                                {"processors", "4-7"},
                                                                {"cpu_quota", "1.5"}}));
}

// The device type function is optional: without it the load succeeds, but no device is listed.
TEST(RuntimeLoad, WithoutTheDeviceTypeFunctionItLoadsWithNoDevices) {
    test::CapturedLog log;
    test::StandinBuild build(kTwoCards, VELMARIN_STANDIN_WHISPER_NO_DEV_TYPE);
    EngineSettings settings{build.dir(), 1, true};
    const auto engine = load_runtime(settings);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE((*engine)->devices()->devices.empty());
    // Field 3 is the accelerated flag, by the order the log test above fixes. It is false although
    // the settings allow graphics, so it reflects the devices found and not just the wish.
    EXPECT_EQ(test::pairs(log.with_message("whisper runtime loaded")[0].fields)[3],
              (std::pair<std::string, std::string>{"accelerated", "false"}));
}

// A required function, unlike the device type one: its absence fails the whole load. The message
// names the symbol and the cause carries the loader's own text, which is matched only in part
// because its wording is not fixed here.
TEST(RuntimeLoad, AMissingWhisperFunctionIsRefusedAndNothingStaysOpen) {
    test::StandinBuild build(kTwoCards, VELMARIN_STANDIN_WHISPER_NO_EOT);
    const auto runtime = WhisperRuntime::load(build.dir());
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, "symbol whisper_token_eot");
    ASSERT_TRUE(runtime.error().cause.has_value());
    EXPECT_THAT(*runtime.error().cause, HasSubstr("whisper_token_eot"));
    // The library had to be opened to look the symbol up, so this shows that the failed load
    // closed it again.
    EXPECT_FALSE(build.loaded());
}

// The path is reported with its ".." intact, neither normalised nor made absolute. With no cause,
// the text is the message alone, without a trailing colon.
TEST(RuntimeLoad, ADirectoryThatDoesNotExistIsNamedAsGiven) {
    const auto runtime = WhisperRuntime::load("no/such/native/../dir");
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(
        runtime.error(),
        (RuntimeLoadError{"native directory not found: no/such/native/../dir", std::nullopt}));
    EXPECT_EQ(to_string(runtime.error()), "native directory not found: no/such/native/../dir");
}

TEST(RuntimeLoad, AGgmlLibraryThatDoesNotOpenIsReported) {
    test::StandinBuild build(kTwoCards);
    // A plain text file under the library's name makes the dynamic loader refuse it, while
    // libwhisper.so beside it remains a valid library.
    test::write_file(build.dir() / "libggml.so", "not a library");
    const auto runtime = WhisperRuntime::load(build.dir());
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, "load libggml.so");
    EXPECT_TRUE(runtime.error().cause.has_value());
    EXPECT_THAT(to_string(runtime.error()), HasSubstr("load libggml.so: "));
    EXPECT_FALSE(build.loaded());
}

TEST(RuntimeLoad, TheLastHolderClosesTheLibraries) {
    test::StandinBuild build(kTwoCards);
    {
        const auto runtime = WhisperRuntime::load(build.dir());
        ASSERT_TRUE(runtime.has_value());
        EXPECT_TRUE(build.loaded());
    }
    // loaded() asks with RTLD_NOLOAD, so the check cannot itself bring the library back. The
    // runtime's only holder went out of scope at the brace above.
    EXPECT_FALSE(build.loaded());
}

// Only the parent directory's name counts, so linux/cpu/whisper gives cpu. A build directly under
// the filesystem root has no named parent, which gives "unknown".
TEST(RuntimeBackendName, IsTheDirectoryAboveTheBuild) {
    EXPECT_EQ(runtime_backend_name("/opt/x/native/vulkan/whisper"), "vulkan");
    EXPECT_EQ(runtime_backend_name("/opt/x/native/linux/cpu/whisper"), "cpu");
    EXPECT_EQ(runtime_backend_name("/whisper"), "unknown");
    EXPECT_EQ(runtime_backend_name("/"), "unknown");
}

struct Processors {
    std::optional<unsigned> count;
    std::uint32_t threads;
};

class ThreadsPerLane : public ::testing::TestWithParam<Processors> {};

TEST_P(ThreadsPerLane, IsAQuarterOfTheProcessors) {
    EXPECT_EQ(threads_per_lane_for(GetParam().count), GetParam().threads);
}

// Division rounds down but never below one thread: 9 gives 2, while 3 would give 0 and is raised
// to 1. An unknown count gives 2.
INSTANTIATE_TEST_SUITE_P(Counts, ThreadsPerLane,
                         ::testing::Values(Processors{16, 4}, Processors{3, 1}, Processors{1, 1},
                                           Processors{9, 2}, Processors{std::nullopt, 2}));

TEST(EngineSettings, DefaultsAllowGraphicsWithoutADirectory) {
    const auto settings = EngineSettings::defaults();
    EXPECT_TRUE(settings.native_dir.empty());
    EXPECT_TRUE(settings.use_gpu);
    EXPECT_EQ(settings.threads_per_lane, threads_per_lane_for(available_processors()));
}

}  // namespace
}  // namespace velmarin::asr

/*
 * Checks what ReportHealth tells about a server: the plain facts, and the conditions it draws from
 * disk space, authority expiry, offered models, faults, compute and releases. The fixture wires
 * the use case to fakes that describe a machine with nothing wrong; a test then spoils one or more
 * of them, calls report() and compares the conditions, including their order. The remaining tests
 * call the free functions on ServerFacts and ComputeFacts directly, without running a report.
 * Limits are probed on both sides, so a changed threshold or comparison shows up as a failing
 * case.
 */
#include "app/usecase/report_health.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/card_inventory_fake.hpp"
#include "fakes/clock_fake.hpp"
#include "fakes/deployment_fake.hpp"
#include "fakes/disk_space_fake.hpp"
#include "fakes/fault_counter_fake.hpp"
#include "fakes/offered_models_fake.hpp"
#include "fakes/published_release_fake.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::ComputeFacts;
using velmarin::app::Condition;
using velmarin::app::ConditionKind;
using velmarin::app::ReportHealth;
using velmarin::app::ServerFacts;
using velmarin::app::Severity;
using velmarin::app::VolumeSpace;
using velmarin::app::testing::FakeCardInventory;
using velmarin::app::testing::FakeClock;
using velmarin::app::testing::FakeDeployment;
using velmarin::app::testing::FakeDiskSpace;
using velmarin::app::testing::FakeFaultCounter;
using velmarin::app::testing::FakeOfferedModels;
using velmarin::app::testing::FakePublishedRelease;
using velmarin::domain::CardKind;
using velmarin::domain::DeviceInfo;
using velmarin::domain::EngineId;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::TranscribeError;

// 10 × 1024³ bytes, which is the limit that the disk cases below probe: one byte less is low, this
// exact number is not.
constexpr std::uint64_t ten_gib = 10'737'418'240;
// Far from the real date, so that a report that read the system clock would show it.
const std::chrono::sys_seconds now{std::chrono::sys_days(std::chrono::year(2031) / 5 / 20)};

// Devices built here differ in nothing but their kind, so a test that tells two lists apart does
// so by kind alone.
DeviceInfo device(CardKind kind) {
    return DeviceInfo{.name = "device",
                      .description = "device",
                      .bus_id = std::nullopt,
                      .kind = kind,
                      .total_bytes = 0,
                      .free_bytes = 0};
}

// A machine whose runtime decodes on the processor and has nothing to complain about.
ComputeFacts healthy_compute() {
    ComputeFacts facts;
    facts.backend = "cpu";
    // A lone processor with the "cpu" backend and no card named is the one processor-only setup in
    // the accelerator table below that counts as fine without a choice, so this baseline raises no
    // compute condition.
    facts.devices = {device(CardKind::processor())};
    facts.graphics_present = velmarin::app::GraphicsPresent::No;
    return facts;
}

// Drops severity, deadline and reason but keeps the order and any repeats, so comparing the result
// with a vector also checks how the conditions are sorted.
std::vector<ConditionKind> kinds(const ServerFacts& facts) {
    std::vector<ConditionKind> found;
    for (const auto& condition : facts.conditions) {
        found.push_back(condition.kind);
    }
    return found;
}

class Health : public ::testing::Test {
  protected:
    // Sets a baseline well clear of the limits: 500 GiB free against a limit of 10 GiB, 365 days
    // to expiry against 90, and one transcription model on offer. A test can therefore change one
    // fake and expect just the condition that follows from it.
    Health() {
        clock->set(now);
        disk->figures = VolumeSpace{.available = 50 * ten_gib, .total = 100 * ten_gib};
        identity->expires_at_ = now + std::chrono::days(365);
        offered->installed.push_back(ModelFile{ModelId("base"), EngineId("whisper.cpp"),
                                               "/m/base.bin", ModelKind::Transcription});
        inventory->compute = healthy_compute();
    }

    // Builds a new ReportHealth on every call but hands it the same fakes, so a test may change a
    // fake between two calls and see the second report differ. Passing false replaces the port
    // with a null pointer, which stands for a server that has no authority of its own or no model
    // list.
    ServerFacts report(bool with_identity = true, bool with_offered = true) {
        return ReportHealth("1.7.1", "/srv/velmarin", disk, clock, faults, published, inventory,
                            with_identity ? identity : nullptr, with_offered ? offered : nullptr)
            .server();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDiskSpace> disk = std::make_shared<FakeDiskSpace>();
    std::shared_ptr<FakeFaultCounter> faults = std::make_shared<FakeFaultCounter>();
    std::shared_ptr<FakePublishedRelease> published = std::make_shared<FakePublishedRelease>();
    std::shared_ptr<FakeCardInventory> inventory = std::make_shared<FakeCardInventory>();
    // Its expires_at_ is optional: the constructor above fills it, and a test clears it to model
    // an expiry that is not known.
    std::shared_ptr<FakeDeployment> identity =
        std::make_shared<FakeDeployment>("dep-test", "ABCD-EFGH-JKLM");
    std::shared_ptr<FakeOfferedModels> offered = std::make_shared<FakeOfferedModels>();
};

TEST_F(Health, AHealthyServerReportsItsFactsWithoutConditions) {
    const auto facts = report();

    EXPECT_TRUE(facts.conditions.empty());
    EXPECT_EQ(facts.version, "1.7.1");
    ASSERT_TRUE(facts.disk.has_value());
    EXPECT_EQ(velmarin::app::disk_free_bytes(facts), 50 * ten_gib);
    EXPECT_EQ(velmarin::app::disk_total_bytes(facts), 100 * ten_gib);
    // Compares the whole list of paths asked for, so it also proves that one report queries the
    // disk once, and for the directory given to the constructor.
    EXPECT_EQ(disk->asked, std::vector<std::filesystem::path>{"/srv/velmarin"});
    EXPECT_EQ(facts.authority_expires_at, identity->expires_at_);
    EXPECT_EQ(velmarin::app::authority_expires_unix(facts),
              static_cast<std::uint64_t>(identity->expires_at_->time_since_epoch().count()));
    EXPECT_FALSE(facts.newer_version.has_value());
    ASSERT_TRUE(facts.compute.has_value());
    EXPECT_EQ(facts.compute->backend, "cpu");
    EXPECT_EQ(facts.compute->devices, healthy_compute().devices);
    EXPECT_EQ(facts.faults, 0U);
}

// One reading of the volume and whether it counts as low. An empty available means that the
// figures could not be read, which differs from a reading of 0 bytes.
struct DiskCase {
    const char* name;
    std::optional<std::uint64_t> available;
    bool low;
};

class HealthDisk : public Health, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(HealthDisk, IsLowBelowTenGibibytes) {
    // An empty case clears the figures altogether instead of setting them to zero, since zero free
    // bytes is a valid reading that must raise the condition.
    disk->figures =
        GetParam().available
            ? std::optional(VolumeSpace{.available = *GetParam().available, .total = 2 * ten_gib})
            : std::nullopt;
    const auto facts = report();
    const auto expected =
        GetParam().low ? std::vector{ConditionKind::DiskLow} : std::vector<ConditionKind>{};
    EXPECT_EQ(kinds(facts), expected);
    // Both the full and the unreadable volume show 0 free bytes here, yet the first is low and the
    // second is not. The condition must therefore come from the optional figures and not from this
    // number.
    EXPECT_EQ(velmarin::app::disk_free_bytes(facts), GetParam().available.value_or(0));
    EXPECT_EQ(velmarin::app::disk_total_bytes(facts), GetParam().available ? 2 * ten_gib : 0);
}

// The limit is strict: 10,737,418,239 bytes are low and 10,737,418,240 are not. The names become
// part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, HealthDisk,
                         ::testing::Values(DiskCase{"OneByteShort", ten_gib - 1, true},
                                           DiskCase{"Exactly", ten_gib, false},
                                           DiskCase{"Empty", 0, true},
                                           DiskCase{"Unreadable", std::nullopt, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Health, TheAuthorityIsDueForRenewalWithinNinetyDaysOfItsExpiry) {
    const auto expiry = now + std::chrono::days(90);  // exactly 90 days still counts
    identity->expires_at_ = expiry;
    const auto due = report();
    ASSERT_EQ(due.conditions.size(), 1U);
    // Compares the whole condition, so the deadline has to be the expiry itself and not the day on
    // which the warning began.
    EXPECT_EQ(due.conditions.front(), (Condition{.kind = ConditionKind::AuthorityExpiring,
                                                 .severity = Severity::Warning,
                                                 .deadline = expiry}));

    // One day beyond the limit clears the condition, which fixes the limit between 90 and 91 days.
    identity->expires_at_ = now + std::chrono::days(91);
    EXPECT_TRUE(report().conditions.empty());
}

// An unknown expiry must not be read as one that has passed: the optional stays empty, and 0 is
// merely how the seconds show it.
TEST_F(Health, AnUnknownExpiryRaisesNothing) {
    identity->expires_at_ = std::nullopt;
    const auto facts = report();
    EXPECT_TRUE(facts.conditions.empty());
    EXPECT_FALSE(facts.authority_expires_at.has_value());
    EXPECT_EQ(velmarin::app::authority_expires_unix(facts), 0U);
}

TEST_F(Health, ASidecarReportsNoAuthorityExpiry) {
    // One day left would raise AuthorityExpiring if the identity were consulted, so the empty
    // result shows that a null identity switches off both the fact and its condition.
    identity->expires_at_ = now + std::chrono::days(1);
    const auto facts = report(/*with_identity=*/false);
    EXPECT_FALSE(facts.authority_expires_at.has_value());
    EXPECT_EQ(velmarin::app::authority_expires_unix(facts), 0U);
    EXPECT_TRUE(facts.conditions.empty());
}

TEST_F(Health, AnExpiryBeforeTheEpochIsShownAsZeroSeconds) {
    ServerFacts facts;
    // Cast straight to an unsigned 64-bit number, -1 would become 18,446,744,073,709,551,615, a
    // date in the far future. The function has to clamp it to 0.
    facts.authority_expires_at = std::chrono::sys_seconds(-1s);
    EXPECT_EQ(velmarin::app::authority_expires_unix(facts), 0U);
}

// Takes three situations in turn: nothing installed, a model installed but withheld, and no model
// list at all. The first two raise the condition, because what counts is what can be offered; the
// last raises nothing, as there is no list to judge.
TEST_F(Health, NoOfferedModelIsAnError) {
    offered->installed.clear();
    EXPECT_EQ(kinds(report()), std::vector{ConditionKind::NoModelInstalled});

    offered->installed.push_back(ModelFile{ModelId("base"), EngineId("whisper.cpp"), "/m/base.bin",
                                           ModelKind::Transcription});
    offered->withheld.push_back(ModelId("base"));
    EXPECT_EQ(kinds(report()), std::vector{ConditionKind::NoModelInstalled});

    offered->withheld.clear();
    offered->installed.clear();
    EXPECT_TRUE(report(true, /*with_offered=*/false).conditions.empty());
}

// A listing that failed says nothing of what is installed: it is a fault, with its reason, and
// comes first as no model would.
TEST_F(Health, AFailedModelListingIsAnInternalFaultWithItsReason) {
    offered->list_error = TranscribeError::listing_failed("ggml-base.bin: Input/output error");
    disk->figures = VolumeSpace{.available = 1, .total = ten_gib};
    faults->count = 2;
    const auto facts = report();
    // Compares full conditions because InternalFault occurs twice: as an error with a reason for
    // the failed listing, and as a warning without one for the two counted faults. The kind alone
    // could not tell them apart. DiskLow stands between them, since severity sorts before kind.
    EXPECT_EQ(facts.conditions,
              (std::vector<Condition>{
                  Condition{.kind = ConditionKind::InternalFault,
                            .severity = Severity::Error,
                            .deadline = std::nullopt,
                            .reason = "the model directory could not be listed: ggml-base.bin: "
                                      "Input/output error"},
                  Condition{.kind = ConditionKind::DiskLow,
                            .severity = Severity::Warning,
                            .deadline = std::nullopt},
                  Condition{.kind = ConditionKind::InternalFault,
                            .severity = Severity::Warning,
                            .deadline = std::nullopt}}));
}

TEST_F(Health, AnyFaultIsReported) {
    faults->count = 0;
    EXPECT_TRUE(report().conditions.empty());
    // A single fault is enough; there is no tolerated number of them.
    faults->count = 1;
    const auto facts = report();
    EXPECT_EQ(kinds(facts), std::vector{ConditionKind::InternalFault});
    EXPECT_EQ(facts.faults, 1U);
}

TEST_F(Health, ANewerReleaseIsInformation) {
    published->version = "1.8.0";
    const auto facts = report();
    ASSERT_EQ(facts.conditions.size(), 1U);
    EXPECT_EQ(facts.conditions.front().kind, ConditionKind::UpdateAvailable);
    EXPECT_EQ(facts.conditions.front().severity, Severity::Info);
    EXPECT_EQ(facts.newer_version, "1.8.0");
}

TEST_F(Health, AMissingCardIsReportedAndNoFactsReportNoComputeConditions) {
    inventory->compute->missing_cards.push_back("NVIDIA GeForce RTX 4060");
    EXPECT_EQ(kinds(report()), std::vector{ConditionKind::CardMissing});

    // Without compute facts there is nothing to judge, so the card reported missing a moment ago
    // goes along with them.
    inventory->compute = std::nullopt;
    const auto facts = report();
    EXPECT_TRUE(facts.conditions.empty());
    EXPECT_FALSE(facts.compute.has_value());
}

// Raises seven conditions at once to pin the complete order. Swapping two checks of equal severity
// in the report would pass the tests of single conditions but fail here.
TEST_F(Health, ConditionsComeHeaviestFirstAndInTheirOrderWithinOneSeverity) {
    identity->expires_at_ = now + std::chrono::days(10);
    disk->figures = VolumeSpace{.available = 1, .total = ten_gib};
    offered->installed.clear();
    faults->count = 3;
    // Names a card while the device list holds just the processor, the same combination as
    // CpuBuildDriverSeesACard below, so AcceleratorMissing is raised next to CardMissing.
    inventory->compute->card = "NVIDIA GeForce RTX 4060";
    inventory->compute->missing_cards.push_back("Radeon RX 7600");
    published->version = "1.8.0";

    const auto facts = report();

    EXPECT_EQ(kinds(facts),
              (std::vector{ConditionKind::NoModelInstalled, ConditionKind::AuthorityExpiring,
                           ConditionKind::DiskLow, ConditionKind::InternalFault,
                           ConditionKind::AcceleratorMissing, ConditionKind::CardMissing,
                           ConditionKind::UpdateAvailable}));
    // The authority's expiry is the one condition here with a date to act by; the others must
    // leave the deadline empty.
    for (const auto& condition : facts.conditions) {
        EXPECT_EQ(condition.deadline.has_value(),
                  condition.kind == ConditionKind::AuthorityExpiring);
    }
}

// Pins the exact spelling of each text, so renaming one here is a visible change for whatever
// displays or matches it.
TEST(ConditionTexts, AreTheOnesEveryViewShows) {
    using velmarin::app::to_string;
    EXPECT_EQ(to_string(ConditionKind::AuthorityExpiring), "authority-expiring");
    EXPECT_EQ(to_string(ConditionKind::DiskLow), "disk-low");
    EXPECT_EQ(to_string(ConditionKind::NoModelInstalled), "no-model-installed");
    EXPECT_EQ(to_string(ConditionKind::InternalFault), "internal-fault");
    EXPECT_EQ(to_string(ConditionKind::UpdateAvailable), "update-available");
    EXPECT_EQ(to_string(ConditionKind::AcceleratorMissing), "accelerator-missing");
    EXPECT_EQ(to_string(ConditionKind::CardMissing), "card-missing");
    EXPECT_EQ(to_string(Severity::Info), "info");
    EXPECT_EQ(to_string(Severity::Warning), "warning");
    EXPECT_EQ(to_string(Severity::Error), "error");
}

// One set of compute facts and the verdict expected. An empty card means that no card was named,
// and by_choice that running without an accelerator was wanted.
struct AcceleratorCase {
    const char* name;
    std::string backend;
    std::vector<DeviceInfo> devices;
    std::optional<std::string> card;
    bool by_choice;
    bool missing;
};

class AcceleratorMissing : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(AcceleratorMissing, FollowsTheRuntimeTheDriverAndTheChoice) {
    ComputeFacts facts;
    facts.backend = GetParam().backend;
    facts.devices = GetParam().devices;
    facts.card = GetParam().card;
    facts.by_choice = GetParam().by_choice;
    // Derived from the device list by the real function instead of being set by hand, so the cases
    // cover has_graphics_device and accelerator_missing working together.
    facts.graphics_present = velmarin::app::has_graphics_device(facts.devices);
    EXPECT_EQ(velmarin::app::accelerator_missing(facts), GetParam().missing);
}

const auto processor_only = std::vector{device(CardKind::processor())};
const auto with_graphics = std::vector{device(CardKind::processor()), device(CardKind::graphics())};
const auto with_integrated =
    std::vector{device(CardKind::processor()), device(CardKind::integrated())};

// The cases fit one rule: an accelerator is missing when devices are listed, none is graphics or
// integrated, nobody chose that, and either the backend is not exactly "cpu" or a card is named.
// So "cpu" without a card is fine, "cuda" on a lone processor is not, and an empty device list
// proves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceleratorMissing,
    ::testing::Values(
        AcceleratorCase{"CpuBuildDriverSeesACard", "cpu", processor_only, "RTX 4060", false, true},
        AcceleratorCase{"CpuBuildByChoice", "cpu", processor_only, "RTX 4060", true, false},
        AcceleratorCase{"CpuBuildNoCard", "cpu", processor_only, std::nullopt, false, false},
        AcceleratorCase{"CudaBuildLostItsCard", "cuda", processor_only, std::nullopt, false, true},
        AcceleratorCase{"CudaBuildByChoice", "cuda", processor_only, std::nullopt, true, false},
        AcceleratorCase{"BackendIsMatchedExactly", "CPU", processor_only, std::nullopt, false,
                        true},
        AcceleratorCase{"GraphicsCardListed", "cuda", with_graphics, "RTX 4060", false, false},
        AcceleratorCase{"IntegratedListed", "vulkan", with_integrated, "Iris", false, false},
        AcceleratorCase{"NoDevicesListed", "cuda", {}, "RTX 4060", false, false},
        AcceleratorCase{"OnlyAnAcceleratorListed",
                        "cuda",
                        {device(CardKind::accelerator())},
                        std::nullopt,
                        false,
                        true}),
    [](const auto& info) { return info.param.name; });

TEST(UptimeSeconds, CountsWholeSeconds) {
    ServerFacts facts;
    // One millisecond short of three seconds tells cutting off from rounding: 2999 ms must give 2,
    // not 3.
    facts.uptime = 2999ms;
    EXPECT_EQ(velmarin::app::uptime_seconds(facts), 2U);
}

}  // namespace

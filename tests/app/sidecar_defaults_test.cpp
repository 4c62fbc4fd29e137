#include "app/sidecar_defaults.hpp"

#include <memory>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace velmarin::app;
using velmarin::domain::InstructError;
using velmarin::domain::ModelId;
using velmarin::domain::Platform;
using velmarin::domain::ProvisionError;
using velmarin::domain::to_string;

// Gives NoDownloads a complete-looking entry, so that its refusals cannot be put down to a missing
// id, file name or size.
CatalogueEntry catalogue_model() {
    CatalogueEntry entry;
    entry.id = ModelId("large-v3");
    entry.file_name = "ggml-large-v3.bin";
    entry.size_bytes = 3'095'033'483;
    return entry;
}

TEST(NoWorkstationsPolicy, OffersEverythingAndRefusesEveryChangeAlike) {
    NoWorkstationsPolicy policy;
    EXPECT_TRUE(policy.is_offered(ModelId("large-v3")));
    EXPECT_TRUE(policy.is_offered(ModelId("never-installed")));
    EXPECT_TRUE(policy.withheld().empty());
    // Two ids and both values give four combinations. Even offering a model that is_offered
    // already reports as offered is refused, so the setter does not shortcut a change that would
    // have no effect.
    for (const char* model : {"large-v3", "never-installed"}) {
        for (bool offered : {false, true}) {
            const auto refused = policy.set_offered(ModelId(model), offered);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(),
                      "this deployment has no workstations to withhold anything from");
        }
    }
}

TEST(NothingToConfigure, ReadsBothOnAndRefusesEachSetterWithItsOwnText) {
    NothingToConfigure policy;
    EXPECT_TRUE(policy.workstation_updates());
    EXPECT_TRUE(policy.check_for_updates());
    EXPECT_EQ(policy.set_workstation_updates(false).error(),
              "this deployment has no workstations to tell");
    EXPECT_EQ(policy.set_check_for_updates(false).error(),
              "this deployment has nothing to configure");
    // True is what the getter already reads, yet setting it is refused just like false.
    EXPECT_EQ(policy.set_check_for_updates(true).error(),
              "this deployment has nothing to configure");
}

TEST(NoInstallers, OffersNothingForAnyPlatform) {
    NoInstallers releases;
    EXPECT_TRUE(releases.offered().empty());
    EXPECT_EQ(releases.installer(Platform::Windows), std::nullopt);
    EXPECT_EQ(releases.installer(Platform::Macos), std::nullopt);
    // A default-constructed stop token can never be stopped, so the refresh runs without
    // cancellation and still finds nothing.
    releases.refresh(std::stop_token{});
    EXPECT_TRUE(releases.offered().empty());
}

TEST(NoDownloads, RefusesAtOnceWithoutReportingProgressAndLetsGoOfWhatItWasHanded) {
    NoDownloads provisioner;
    // Serves as a probe for the callback's lifetime: the lambda below holds a second reference for
    // as long as it, or a copy of it, exists.
    auto watched = std::make_shared<int>(0);
    int reports = 0;
    // No stop is ever requested on this source, so the refusal cannot stem from a cancelled
    // install.
    std::stop_source cancel;
    const auto refused = provisioner.install(
        catalogue_model(), [&reports, watched](const InstallProgress&) { ++reports; },
        cancel.get_token());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProvisionError::not_supported());
    EXPECT_EQ(to_string(refused.error()), "this server does not download models");
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(watched.use_count(), 1);  // the callback did not outlive the call

    EXPECT_EQ(provisioner.verify(catalogue_model()).error(), ProvisionError::not_supported());
    EXPECT_EQ(provisioner.remove(catalogue_model()).error(), ProvisionError::not_supported());
    // This call returns a plain count and has no error to give, so an unsupported download reads
    // as zero bytes.
    EXPECT_EQ(provisioner.partial_bytes(catalogue_model()), 0U);
}

TEST(NoRelease, NeverReportsOne) {
    EXPECT_EQ(NoRelease().published(), std::nullopt);
}

TEST(NoInstructRuntime, HasNoRuntimeButAcceptsAnyPlacement) {
    NoInstructRuntime runtime;
    EXPECT_EQ(runtime.prepare(ModelId("qwen"), 4096).error(), InstructError::no_runtime());
    EXPECT_EQ(to_string(runtime.complete(CompletionRequest{}).error()),
              "no instruct runtime is available on this server");
    // Placing succeeds both without a card and with one, unlike prepare and complete, so a caller
    // that assigns placements needs no special case for this runtime.
    EXPECT_TRUE(runtime.place(std::nullopt).has_value());
    velmarin::domain::Card card;
    card.name = "RTX";
    EXPECT_TRUE(runtime.place(card).has_value());
    runtime.release();
}

}  // namespace

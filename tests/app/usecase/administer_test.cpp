/*
 * Exercises the administration use case through the answers it gives about a deployment: its id,
 * whether it has been used, and the overview page's data. Enrolment, model curation and health
 * reporting are the real classes, built over fakes that the fixture keeps in shared pointers. A
 * test changes a fake or makes it fail, asks for an Administer, and reads the result. Because
 * enrolment writes to the same audit log that the overview reads, enrolling or revoking a
 * workstation shows up in the history. A password has to be set before a workstation can enrol.
 */
#include "app/usecase/administer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cards_rig.hpp"
#include "fakes/admin_password_fake.hpp"
#include "fakes/audit_fake.hpp"
#include "fakes/card_inventory_fake.hpp"
#include "fakes/client_updates_fake.hpp"
#include "fakes/clock_fake.hpp"
#include "fakes/deployment_fake.hpp"
#include "fakes/disk_space_fake.hpp"
#include "fakes/fault_counter_fake.hpp"
#include "fakes/identity_fake.hpp"
#include "fakes/log_sink_fake.hpp"
#include "fakes/model_catalogue_fake.hpp"
#include "fakes/model_installs_fake.hpp"
#include "fakes/model_policy_fake.hpp"
#include "fakes/model_provisioner_fake.hpp"
#include "fakes/model_store_fake.hpp"
#include "fakes/offered_models_fake.hpp"
#include "fakes/published_release_fake.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::Administer;
using velmarin::app::AdminOverview;
using velmarin::app::AuditEvent;
using velmarin::app::AuditRecord;
using velmarin::app::ClientRelease;
using velmarin::app::CurateModels;
using velmarin::app::Enrol;
using velmarin::app::EnrolmentRequest;
using velmarin::app::ManageModels;
using velmarin::app::ReportHealth;
using velmarin::app::testing::FakeAdminPassword;
using velmarin::app::testing::FakeCardInventory;
using velmarin::app::testing::FakeClientReleases;
using velmarin::app::testing::FakeClock;
using velmarin::app::testing::FakeDeployment;
using velmarin::app::testing::FakeDeviceRegistry;
using velmarin::app::testing::FakeDiskSpace;
using velmarin::app::testing::FakeFaultCounter;
using velmarin::app::testing::FakeLogSink;
using velmarin::app::testing::FakeModelCatalogue;
using velmarin::app::testing::FakeModelInstalls;
using velmarin::app::testing::FakeModelPolicy;
using velmarin::app::testing::FakeModelProvisioner;
using velmarin::app::testing::FakeModelStore;
using velmarin::app::testing::FakeOfferedModels;
using velmarin::app::testing::FakePublishedRelease;
using velmarin::app::testing::FakeTokenAuthority;
using velmarin::app::testing::FakeUpdatePolicy;
using velmarin::app::testing::RecordingAuditLog;
using velmarin::domain::AdminPasswordError;
using velmarin::domain::EnrolError;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::Platform;
using velmarin::domain::StoreError;
using Op = FakeDeviceRegistry::Op;
namespace log = velmarin::domain::log;

// The deployment fake is built with this code and the enrolment requests quote it back, so both
// sides have to use the one constant.
constexpr auto kCode = "ABCD-EFGH-JKLM";

// Members are initialised in the order they are declared, and later ones copy the pointers of
// earlier ones. The fakes therefore have to stay above the objects built from them: devices,
// deployment, password, audit and clock above enrol, model_store above models, and disk above
// health.
class Administration : public ::testing::Test {
  protected:
    // Runs after each test, including one that a failed ASSERT left early, so an installed sink
    // does not leak into the next test.
    void TearDown() override { FakeLogSink::uninstall(); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDeviceRegistry> devices = std::make_shared<FakeDeviceRegistry>();
    std::shared_ptr<FakeDeployment> deployment =
        std::make_shared<FakeDeployment>("4f1c2d7e-0000-4000-8000-000000000001", kCode);
    // Starts without a password, and enrolment is refused in that state. Tests that need a
    // workstation call reset or set first.
    std::shared_ptr<FakeAdminPassword> password = std::make_shared<FakeAdminPassword>();
    std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
    std::shared_ptr<Enrol> enrol = std::make_shared<Enrol>(
        devices, std::make_shared<FakeTokenAuthority>(), deployment, password, audit, clock);

    // Kept by name because tests fill it with files or make its listing fail; the other parts of
    // model curation stay at their defaults.
    std::shared_ptr<FakeModelStore> model_store = std::make_shared<FakeModelStore>();
    std::shared_ptr<CurateModels> models = std::make_shared<CurateModels>(
        std::make_shared<ManageModels>(std::make_shared<FakeModelCatalogue>(), model_store,
                                       std::make_shared<FakeModelProvisioner>()),
        std::make_shared<FakeModelPolicy>(), std::make_shared<FakeModelInstalls>(), false);
    std::shared_ptr<FakeDiskSpace> disk = std::make_shared<FakeDiskSpace>();
    // The version given here is the one the overview has to report back as the server's. The disk
    // fake is a named member so that a test can choose the figures.
    std::shared_ptr<ReportHealth> health = std::make_shared<ReportHealth>(
        "1.7.1", "/srv/velmarin", disk, clock, std::make_shared<FakeFaultCounter>(),
        std::make_shared<FakePublishedRelease>(), std::make_shared<FakeCardInventory>(), deployment,
        std::make_shared<FakeOfferedModels>());
    std::shared_ptr<FakeClientReleases> clients = std::make_shared<FakeClientReleases>();
    std::shared_ptr<FakeUpdatePolicy> updates = std::make_shared<FakeUpdatePolicy>();

    // Builds a new Administer on each call over the same shared parts, so two calls in one test
    // see the same state. Left at null, cards stands for a server that does not arrange its cards,
    // and the overview then carries none.
    Administer administer(std::shared_ptr<velmarin::app::ArrangeCards> cards = nullptr) {
        return Administer(enrol, audit, deployment, health, clients, updates, models,
                          std::move(cards));
    }

    // Enrols a workstation and returns its id. A failure is reported with EXPECT because ASSERT
    // can only be used in a function returning void; the test then carries on with a default id.
    velmarin::domain::DeviceId enrolled(const std::string& hwid) {
        auto done = enrol->enrol(
            EnrolmentRequest{kCode, hwid, "PC " + hwid, "", std::nullopt, clock->now()});
        EXPECT_TRUE(done);
        // Moves time on so that two workstations never share an enrolment time, which gives the
        // newest-first order of the overview something to sort by.
        clock->advance(1min);
        return done ? done->id : velmarin::domain::DeviceId();
    }
};

TEST_F(Administration, AFreshDeploymentHasNotBeenUsed) {
    EXPECT_FALSE(administer().has_been_used());
}

// The password is there only to let the workstation enrol. It is taken away again before the
// question is asked, so the answer has to come from the revoked workstation.
TEST_F(Administration, ADeploymentWhoseOnlyWorkstationWasRevokedHasBeenUsed) {
    password->reset("correct horse battery");
    ASSERT_TRUE(enrol->revoke(enrolled("hw-1")));
    password->reset(std::nullopt);

    EXPECT_TRUE(administer().has_been_used());
}

// When the list cannot be read, the answer falls on the cautious side: used, not fresh. The single
// error entry is the only sign that the answer was not read from the list.
TEST_F(Administration, AnUnreadableWorkstationListCountsAsUsedAndSaysSoInTheLog) {
    auto sink = FakeLogSink::install();
    devices->fail(Op::List, StoreError::unavailable("database disk image is malformed"));

    EXPECT_TRUE(administer().has_been_used());

    const auto events = sink->with_message(
        "the workstation list could not be read, so this deployment is treated as one that has "
        "been used");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "velmarin_app::usecase::administer");
    EXPECT_EQ(events[0].field("error"), "database disk image is malformed");
}

TEST_F(Administration, TheOverviewGathersEveryPart) {
    password->reset("correct horse battery");
    const auto older = enrolled("hw-1");
    const auto newer = enrolled("hw-2");
    // Revoking does not remove the workstation from the list, so two are still expected below.
    ASSERT_TRUE(enrol->revoke(older));
    model_store->files = {ModelFile{ModelId("base"), velmarin::domain::EngineId("whisper.cpp"),
                                    "/models/ggml-base.bin", ModelKind::Transcription}};
    // One installer has a path and the other has none; the overview has to hand on both entries
    // unchanged.
    clients->installers = {{.release = ClientRelease{.version = "2.5.0",
                                                     .file_name = "Velmarin-2.5.0.msi",
                                                     .sources = {},
                                                     .sha256 = "ab",
                                                     .size_bytes = 10,
                                                     .platform = Platform::Windows},
                            .path = std::nullopt},
                           {.release = ClientRelease{.version = "2.4.0",
                                                     .file_name = "velmarin-2.4.0.pkg",
                                                     .sources = {},
                                                     .sha256 = "cd",
                                                     .size_bytes = 20,
                                                     .platform = Platform::Macos},
                            .path = "/clients/velmarin-2.4.0.pkg"}};
    // The two switches get opposite values so that mixing them up would fail the test.
    updates->announce = true;
    updates->ask_upstream = false;
    disk->figures = velmarin::app::VolumeSpace{5, 10};

    auto overview = administer().overview();

    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->deployment, "4f1c2d7e-0000-4000-8000-000000000001");
    EXPECT_EQ(overview->enrolment_code, kCode);
    ASSERT_EQ(overview->devices.size(), 2U);
    // hw-2 enrolled a minute after hw-1, so it comes first.
    EXPECT_EQ(overview->devices[0].id, newer);
    EXPECT_EQ(overview->devices[1].id, older);
    // The history is either a list of records or an error text. get_if gives null for the text,
    // and the ASSERT stops the test before that null is dereferenced.
    const auto* history = std::get_if<std::vector<AuditRecord>>(&overview->history);
    ASSERT_NE(history, nullptr);
    // Two enrolments and one revocation make three records, and the revocation, being the latest,
    // is at index 0.
    ASSERT_EQ(history->size(), 3U);
    EXPECT_EQ((*history)[0].event, "revoked");
    EXPECT_EQ(overview->server.version, "1.7.1");
    EXPECT_EQ(overview->server.disk, (velmarin::app::VolumeSpace{5, 10}));
    EXPECT_EQ(overview->clients, clients->installers);
    EXPECT_TRUE(overview->announce_to_workstations);
    EXPECT_FALSE(overview->asks_upstream);
    // Hides the fixture member of the same name for the rest of this test.
    const auto* models = std::get_if<std::vector<velmarin::app::CuratedModel>>(&overview->models);
    ASSERT_NE(models, nullptr);
    ASSERT_EQ(models->size(), 1U);
    EXPECT_EQ((*models)[0].model.id, ModelId("base"));
    EXPECT_FALSE(overview->can_install_models);
    EXPECT_FALSE(overview->cards);
}

// A failed listing replaces the model table with a message while the overview itself succeeds.
// std::get throws if the variant holds a table instead, which fails the test.
TEST_F(Administration, AModelDirectoryThatCannotBeListedIsAProblemNotAnEmptyTable) {
    model_store->list_error =
        velmarin::domain::TranscribeError::listing_failed("Too many open files");

    auto overview = administer().overview();

    ASSERT_TRUE(overview);
    EXPECT_EQ(std::get<std::string>(overview->models),
              "the model directory could not be listed: Too many open files");
}

TEST_F(Administration, TheHistoryHoldsTheNewestFiftyNewestFirst) {
    for (int i = 0; i < 80; ++i) {
        // The detail is the running number, from "0" to "79", so a record's place in the history
        // can be told from its text.
        audit->record(AuditEvent{"revoked", std::nullopt, std::to_string(i)});
    }

    auto overview = administer().overview();

    ASSERT_TRUE(overview);
    // The log is read once and is itself asked for 50 records, so older ones are not fetched and
    // then thrown away.
    EXPECT_EQ(audit->recent_limits(), (std::vector<std::uint32_t>{50}));
    const auto& history = std::get<std::vector<AuditRecord>>(overview->history);
    ASSERT_EQ(history.size(), 50U);
    EXPECT_EQ(history.front().detail, "79");
    // Of 80 records numbered 0 to 79, the newest fifty run from 79 down to 80 - 50 = 30.
    EXPECT_EQ(history.back().detail, "30");
}

TEST_F(Administration, AnUnreadableHistoryIsShownAsItsErrorAndTheRestStillComes) {
    password->reset("correct horse battery");
    enrolled("hw-1");
    audit->fail_recent(StoreError::unavailable("the audit table is missing"));
    updates->ask_upstream = false;

    auto overview = administer().overview();

    ASSERT_TRUE(overview);
    EXPECT_EQ(std::get<std::string>(overview->history), "the audit table is missing");
    EXPECT_EQ(overview->devices.size(), 1U);
    EXPECT_EQ(overview->server.version, "1.7.1");
    EXPECT_FALSE(overview->asks_upstream);
}

// Unlike the history or the models, the workstation list has no error form inside the overview, so
// losing it fails the whole call.
TEST_F(Administration, AnUnreadableWorkstationListFailsTheOverviewAndNothingAfterItIsAsked) {
    devices->fail(Op::List, StoreError::unavailable("database is locked"));

    auto overview = administer().overview();

    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error(),
              EnrolError::from_store(StoreError::unavailable("database is locked")));
    EXPECT_EQ(to_string(overview.error()), "database is locked");
    // No limit was recorded, which shows that the history was not read after the list had failed.
    EXPECT_TRUE(audit->recent_limits().empty());
}

TEST_F(Administration, TheOverviewCarriesTheCardsWhenTheServerArrangesThem) {
    velmarin::cards_rig::Rig rig({velmarin::cards_rig::graphics("a")});
    rig.cards->start();

    auto overview = administer(rig.cards).overview();

    ASSERT_TRUE(overview);
    ASSERT_TRUE(overview->cards);
    ASSERT_EQ(overview->cards->cards.size(), 1U);
    EXPECT_EQ(overview->cards->cards, rig.cards->view().cards);
}

// The first password is claimed once; workstations enrol only after it, and from then on the
// deployment counts as used.
TEST_F(Administration, ThePasswordIsClaimedOnceBeforeAnyWorkstationEnrols) {
    // One object is kept for the whole test, so its changing answers come from the shared state
    // and not from being built anew.
    auto admin = administer();
    // Calls enrol directly because the enrolled helper expects success.
    auto early =
        enrol->enrol(EnrolmentRequest{kCode, "hw-1", "PC", "", std::nullopt, clock->now()});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), EnrolError::no_administrator());
    EXPECT_FALSE(admin.has_been_used());

    ASSERT_TRUE(password->set("correct horse battery"));
    // The refusal does not depend on the password offered: set works once, and a different
    // password is turned away too.
    auto second = password->set("another good password");
    ASSERT_FALSE(second);
    EXPECT_EQ(to_string(second.error()), "this server already has an administrator password");
    EXPECT_EQ(second.error(), AdminPasswordError::already_claimed());

    enrolled("hw-1");
    EXPECT_TRUE(admin.has_been_used());
    EXPECT_EQ(admin.deployment_id(), "4f1c2d7e-0000-4000-8000-000000000001");
}

}  // namespace

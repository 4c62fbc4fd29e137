#include "infra/installs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "testing/support/wait.hpp"
#include "tests/app/fakes/held_provisioner_fake.hpp"
#include "tests/app/fakes/model_catalogue_fake.hpp"
#include "tests/app/fakes/model_store_fake.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using app::InstallProgress;
using app::InstallStage;
using domain::ModelId;
using domain::ProvisionError;

class InstallsTest : public ::testing::Test {
  protected:
    InstallsTest() {
        app::CatalogueEntry entry;
        entry.id = ModelId("m");
        entry.size_bytes = 100;
        catalogue_->catalogue = {entry};
    }

    // Polls for what a background task ends up with; generous for a loaded machine.
    template <typename Check>
    bool eventually(Check check) {
        return velmarin::testing::wait_until(check);
    }

    std::shared_ptr<app::testing::FakeModelCatalogue> catalogue_ =
        std::make_shared<app::testing::FakeModelCatalogue>();
    std::shared_ptr<app::testing::FakeModelStore> store_ =
        std::make_shared<app::testing::FakeModelStore>();
    std::shared_ptr<app::testing::HeldProvisioner> provisioner_ =
        std::make_shared<app::testing::HeldProvisioner>();
    infra::Installs installs_{
        std::make_shared<app::ManageModels>(catalogue_, store_, provisioner_)};
};

TEST_F(InstallsTest, ASecondStartWhileOneRunsIsRefused) {
    const ModelId model("m");
    ASSERT_TRUE(installs_.start_install(model));
    const auto second = installs_.start_install(model);
    ASSERT_FALSE(second);
    EXPECT_EQ(to_string(second.error()), "this model is already being fetched");
    provisioner_->wait_for_installs(1);
    EXPECT_TRUE(eventually([&] {
        return installs_.progress(model) == InstallProgress{.downloaded_bytes = 10,
                                                            .total_bytes = 100,
                                                            .stage = InstallStage::Downloading};
    }));
    installs_.forget_install(model);
    EXPECT_TRUE(installs_.progress(model)) << "forgetting leaves a running install alone";

    provisioner_->release({});
    EXPECT_TRUE(eventually([&] { return !installs_.progress(model); }));
    EXPECT_EQ(installs_.failure(model), std::nullopt);
    EXPECT_EQ(provisioner_->installs(), 1);
}

TEST_F(InstallsTest, CancelEndsTheInstallWithoutAFailure) {
    const ModelId model("m");
    EXPECT_FALSE(installs_.cancel_install(model));
    ASSERT_TRUE(installs_.start_install(model));
    provisioner_->wait_for_installs(1);
    EXPECT_TRUE(installs_.cancel_install(model));
    EXPECT_TRUE(eventually([&] { return !installs_.progress(model); }));
    EXPECT_EQ(installs_.failure(model), std::nullopt);
}

// An install whose stop callback waits for a progress report from another thread, as a shared
// transfer's does: its callback takes the lock under which the transfer reports.
class ReportingWhileStopping final : public app::ModelProvisioner {
  public:
    std::expected<void, ProvisionError> install(const app::CatalogueEntry&,
                                                app::ProgressCallback progress,
                                                std::stop_token cancel) override {
        std::stop_callback on_cancel(cancel, [&] {
            // Kept outside the callback: a future of std::async waits for its task when dropped.
            report_ = std::async(std::launch::async, [progress] {
                progress(InstallProgress{.downloaded_bytes = 20,
                                         .total_bytes = 100,
                                         .stage = InstallStage::Downloading});
            });
            reported_while_stopping_ = report_.wait_for(30s) == std::future_status::ready;
        });
        started_.count_down();
        std::mutex mutex;
        std::unique_lock lock(mutex);
        std::condition_variable_any().wait(lock, cancel, [] { return false; });
        return std::unexpected(ProvisionError::cancelled());
    }
    std::expected<bool, ProvisionError> verify(const app::CatalogueEntry&) override {
        return false;
    }
    std::expected<std::uint64_t, ProvisionError> remove(const app::CatalogueEntry&) override {
        return 0;
    }
    std::uint64_t partial_bytes(const app::CatalogueEntry&) override { return 0; }

    std::latch started_{1};
    std::future<void> report_;
    std::atomic<bool> reported_while_stopping_ = false;
};

TEST_F(InstallsTest, ACancelLetsTheInstallReportWhileItStops) {
    auto provisioner = std::make_shared<ReportingWhileStopping>();
    infra::Installs installs(std::make_shared<app::ManageModels>(catalogue_, store_, provisioner));
    const ModelId model("m");
    ASSERT_TRUE(installs.start_install(model));
    provisioner->started_.wait();
    EXPECT_TRUE(installs.cancel_install(model));
    EXPECT_TRUE(provisioner->reported_while_stopping_);
    EXPECT_TRUE(eventually([&] { return !installs.progress(model); }));
}

TEST_F(InstallsTest, FailuresAreKeptUntilForgottenOrReplaced) {
    const ModelId model("m");
    ASSERT_TRUE(installs_.start_install(model));
    provisioner_->wait_for_installs(1);
    provisioner_->release(std::unexpected(ProvisionError::network("no route")));
    ASSERT_TRUE(eventually([&] { return installs_.failure(model).has_value(); }));
    EXPECT_EQ(installs_.install_failure(model), "the download failed: no route");
    EXPECT_FALSE(installs_.progress(model));
    EXPECT_FALSE(installs_.cancel_install(model)) << "a failure record is not running";

    ASSERT_TRUE(installs_.start_install(model)) << "a failure does not refuse a new start";
    EXPECT_EQ(installs_.failure(model), std::nullopt);
    provisioner_->wait_for_installs(2);
    provisioner_->release(std::unexpected(ProvisionError::checksum(model)));
    ASSERT_TRUE(eventually([&] { return installs_.failure(model).has_value(); }));
    EXPECT_EQ(installs_.failure(model), "m does not match its checksum");
    installs_.forget_install(model);
    EXPECT_EQ(installs_.failure(model), std::nullopt);

    ASSERT_TRUE(installs_.start_install(ModelId("elsewhere")));
    EXPECT_TRUE(eventually([&] { return installs_.failure(ModelId("elsewhere")).has_value(); }));
    EXPECT_EQ(installs_.failure(ModelId("elsewhere")),
              "no model elsewhere in this server's catalogue");
}

TEST_F(InstallsTest, AnInstalledModelEndsWithoutADownload) {
    store_->files = {domain::ModelFile{.id = ModelId("m"), .engine = {}, .path = "/m", .kind = {}}};
    ASSERT_TRUE(installs_.start_install(ModelId("m")));
    EXPECT_TRUE(eventually([&] { return !installs_.progress(ModelId("m")); }));
    EXPECT_EQ(installs_.failure(ModelId("m")), std::nullopt);
    EXPECT_EQ(provisioner_->installs(), 0);
}

}  // namespace

#include "services/catalog_service.hpp"
#include "services/message_limit.hpp"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tests/app/fakes/card_inventory_fake.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/deployment_fake.hpp"
#include "tests/app/fakes/disk_space_fake.hpp"
#include "tests/app/fakes/fault_counter_fake.hpp"
#include "tests/app/fakes/job_admission_fake.hpp"
#include "tests/app/fakes/model_catalogue_fake.hpp"
#include "tests/app/fakes/model_provisioner_fake.hpp"
#include "tests/app/fakes/offered_models_fake.hpp"
#include "tests/app/fakes/published_release_fake.hpp"

namespace {

using namespace velmarin;
using ::testing::ElementsAre;

// The handler as a practice server builds it: workstations see what is installed and offered.
class PracticeCatalog : public ::testing::Test {
  protected:
    PracticeCatalog() {
        for (const char* id : {"installed", "withheld", "absent"}) {
            app::CatalogueEntry entry;
            entry.id = domain::ModelId(id);
            entry.engine = domain::EngineId("whisper.cpp");
            entry.display_name = id;
            catalogue_->catalogue.push_back(entry);
        }
        for (const char* id : {"installed", "withheld"}) {
            offered_->installed.push_back(
                domain::ModelFile{.id = domain::ModelId(id),
                                  .engine = domain::EngineId("whisper.cpp"),
                                  .path = "/m",
                                  .kind = domain::ModelKind::Transcription});
        }
        offered_->withheld = {domain::ModelId("withheld")};
    }

    services::CatalogService service() {
        auto models = std::make_shared<app::ManageModels>(
            catalogue_, std::make_shared<app::OfferedModelFiles>(offered_), provisioner_);
        auto health = std::make_shared<const app::ReportHealth>(
            "1.7.1", "/data", std::make_shared<app::testing::FakeDiskSpace>(),
            std::make_shared<app::testing::FakeClock>(),
            std::make_shared<app::testing::FakeFaultCounter>(),
            std::make_shared<app::testing::FakePublishedRelease>(),
            std::make_shared<app::testing::FakeCardInventory>(),
            std::make_shared<app::testing::FakeDeployment>("dep-1", "code"), offered_);
        return services::CatalogService(services::CatalogFacts{.version = "1.7.1",
                                                               .deployment_id = "dep-1",
                                                               .sidecar = false,
                                                               .formatting = false,
                                                               .downloads = true},
                                        models, std::make_shared<app::EngineRegistry>(),
                                        std::make_shared<app::testing::FakeJobAdmission>(), health,
                                        nullptr);
    }

    std::shared_ptr<app::testing::FakeModelCatalogue> catalogue_ =
        std::make_shared<app::testing::FakeModelCatalogue>();
    std::shared_ptr<app::testing::FakeOfferedModels> offered_ =
        std::make_shared<app::testing::FakeOfferedModels>();
    std::shared_ptr<app::testing::FakeModelProvisioner> provisioner_ =
        std::make_shared<app::testing::FakeModelProvisioner>();
    grpc::ServerContext context_;
    services::Call call_{.context = context_,
                         .subject = domain::Subject::device(domain::DeviceId("ws-1"))};
};

TEST_F(PracticeCatalog, ListsOnlyInstalledOfferedModelsAndRefusesChanges) {
    auto catalog = service();
    v1::ListModelsResponse listed;
    ASSERT_TRUE(catalog.list_models(call_, {}, listed).ok());
    ASSERT_EQ(listed.models_size(), 1);
    EXPECT_EQ(listed.models(0).id(), "installed");
    EXPECT_FALSE(listed.models(0).removable());
    EXPECT_FALSE(listed.models(0).manageable());

    v1::DeleteModelRequest remove;
    remove.set_model_id("installed");
    v1::DeleteModelResponse removed;
    const auto refused = catalog.delete_model(call_, remove, removed);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(refused.error_message(),
              "only a sidecar's own client may change what is installed; manage a practice "
              "server's models through its administrator");
    EXPECT_TRUE(provisioner_->removes.empty());
}

// A model's id is repeated in the refusal that names it, and held while an install runs: one
// longer than any model's is refused before the catalogue is asked.
TEST_F(PracticeCatalog, AModelIdIsRefusedPastItsLength) {
    auto catalog = service();
    v1::VerifyModelRequest request;
    v1::VerifyModelResponse response;
    request.set_model_id(std::string(1024, 'm'));
    const auto absent = catalog.verify_model(call_, request, response);
    EXPECT_EQ(absent.error_code(), grpc::StatusCode::NOT_FOUND);
    request.set_model_id(std::string(services::kLargestRequestBytes - 1024, 'm'));
    const auto refused = catalog.verify_model(call_, request, response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), "model_id is longer than 1024 bytes");
}

TEST_F(PracticeCatalog, AModelDirectoryThatCannotBeListedIsUnavailableNotAnEmptyList) {
    offered_->list_error = domain::TranscribeError::listing_failed("Too many open files");
    auto catalog = service();
    v1::ListModelsResponse listed;

    const auto status = catalog.list_models(call_, {}, listed);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(),
              "the model directory could not be listed: Too many open files");
    EXPECT_EQ(listed.models_size(), 0);
}

TEST_F(PracticeCatalog, ServerInfoNamesTheDeploymentAndOffersNoModelManagement) {
    auto catalog = service();
    v1::ServerInfo info;
    ASSERT_TRUE(catalog.get_server_info(call_, {}, info).ok());
    EXPECT_EQ(info.mode(), v1::MODE_ON_PREM);
    EXPECT_EQ(info.deployment_id(), "dep-1");
    EXPECT_THAT(info.capabilities(), ::testing::IsEmpty())
        << "no engine, no formatting, no sidecar";
    ASSERT_EQ(info.devices_size(), 1);
    EXPECT_EQ(info.devices(0).name(), "none");
    EXPECT_EQ(info.devices(0).backend(), "");

    services::Call peer{.context = context_, .subject = domain::Subject::peer(domain::PeerId("p"))};
    EXPECT_EQ(catalog.get_server_info(peer, {}, info).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    services::Call unchecked{.context = context_, .subject = std::nullopt};
    EXPECT_EQ(catalog.get_server_info(unchecked, {}, info).error_code(),
              grpc::StatusCode::INTERNAL);
}

TEST(CatalogStatus, EachErrorHasItsCode) {
    using domain::ProvisionError;
    const std::pair<ProvisionError, grpc::StatusCode> cases[] = {
        {ProvisionError::not_in_catalogue(domain::ModelId("x")), grpc::StatusCode::NOT_FOUND},
        {ProvisionError::not_supported(), grpc::StatusCode::FAILED_PRECONDITION},
        {ProvisionError::network("down"), grpc::StatusCode::UNAVAILABLE},
        {ProvisionError::checksum(domain::ModelId("x")), grpc::StatusCode::DATA_LOSS},
        {ProvisionError::not_enough_disk_space(2, 1, "/m"), grpc::StatusCode::RESOURCE_EXHAUSTED},
        {ProvisionError::io("disk"), grpc::StatusCode::INTERNAL},
        {ProvisionError::cancelled(), grpc::StatusCode::CANCELLED},
    };
    for (const auto& [error, code] : cases) {
        const auto status = services::catalog_status(error);
        EXPECT_EQ(status.error_code(), code);
        EXPECT_EQ(status.error_message(), to_string(error));
    }
}

}  // namespace

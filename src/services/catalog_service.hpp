#pragma once

#include <memory>
#include <string>

#include "app/port/admission.hpp"
#include "app/port/client_updates.hpp"
#include "app/registry.hpp"
#include "app/usecase/manage_models.hpp"
#include "app/usecase/report_health.hpp"
#include "domain/errors.hpp"
#include "services/catalog.hpp"
#include "services/peer_hub.hpp"

namespace velmarin::services {

// What the start-up settles for the Catalog service.
struct CatalogFacts {
    std::string version;
    std::string deployment_id;  // empty on a sidecar
    bool sidecar = false;
    bool formatting = false;  // an instruct runtime directory was given
    bool downloads = false;   // models may be fetched (no --no-model-download)
};

// A provisioning error as the status a client sees; the message is the error's own text.
grpc::Status catalog_status(const domain::ProvisionError& error);

// One model row as a client sees it.
v1::ModelInfo model_info(const app::ModelRow& row, const CatalogFacts& facts);

// What this server is, can do and holds; a sidecar's own client also installs, verifies and
// deletes models through it. A practice server's models are managed by its administrator, so it
// lists only what is installed and refuses changes.
class CatalogService final : public Catalog {
  public:
    CatalogService(CatalogFacts facts, std::shared_ptr<app::ManageModels> models,
                   std::shared_ptr<const app::EngineRegistry> engines,
                   std::shared_ptr<app::JobAdmission> admission,
                   std::shared_ptr<const app::ReportHealth> health,
                   std::shared_ptr<app::ClientReleases> releases,
                   std::shared_ptr<PeerHub> peer_hub = nullptr);

    grpc::Status get_server_info(Call& call, const v1::GetServerInfoRequest& request,
                                 v1::ServerInfo& response) override;
    grpc::Status list_models(Call& call, const v1::ListModelsRequest& request,
                             v1::ListModelsResponse& response) override;
    grpc::Status ensure_model(Call& call, const v1::EnsureModelRequest& request,
                              grpc::ServerWriterInterface<v1::ModelProgress>& stream) override;
    grpc::Status verify_model(Call& call, const v1::VerifyModelRequest& request,
                              v1::VerifyModelResponse& response) override;
    grpc::Status delete_model(Call& call, const v1::DeleteModelRequest& request,
                              v1::DeleteModelResponse& response) override;

  private:
    CatalogFacts facts_;
    std::shared_ptr<app::ManageModels> models_;
    std::shared_ptr<const app::EngineRegistry> engines_;
    std::shared_ptr<app::JobAdmission> admission_;
    std::shared_ptr<const app::ReportHealth> health_;
    std::shared_ptr<app::ClientReleases> releases_;
    std::shared_ptr<PeerHub> peer_hub_;  // none on a server that never shares
};

}  // namespace velmarin::services

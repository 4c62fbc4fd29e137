#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/port/admin_password.hpp"
#include "app/port/deployment.hpp"
#include "app/port/offered_models.hpp"
#include "app/port/readiness.hpp"
#include "app/registry.hpp"
#include "app/sync/task_group.hpp"
#include "infra/admin/server.hpp"
#include "infra/admin/surface.hpp"
#include "infra/metrics.hpp"
#include "server/args.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// "ready, N model(s) installed" once a speech runtime is loaded and a model is offered.
app::Readiness readiness_text(const app::EngineRegistry& engines, app::OfferedModels& offered);

// The readiness probe of the admin surface, asked on every /readyz.
class EngineReadiness final : public app::ReadinessProbe {
  public:
    EngineReadiness(std::shared_ptr<const app::EngineRegistry> engines,
                    std::shared_ptr<app::OfferedModels> offered)
        : engines_(std::move(engines)), offered_(std::move(offered)) {}
    app::Readiness readiness() const override { return readiness_text(*engines_, *offered_); }

  private:
    std::shared_ptr<const app::EngineRegistry> engines_;
    std::shared_ptr<app::OfferedModels> offered_;
};

// The admin address: --admin, or on a practice server 0.0.0.0:9080 when it is not given; none
// for an empty --admin and for a sidecar without it.
std::optional<SocketAddress> admin_address(const Args& args);

// "http://<this server>:9080/admin" for an address on every interface, else the address itself.
std::string admin_page_url(const SocketAddress& bound);

// The admin surface bound, not yet serving: bound before the readiness line, so a port in use
// ends start-up before anyone is told the server is up.
struct BoundAdmin {
    infra::admin::AdminListener listener;
    SocketAddress local;
};
std::optional<BoundAdmin> bind_admin_surface(const Args& args);

// Spawns the listener task with the surface; it serves until the process stops.
void serve_admin(BoundAdmin bound, std::shared_ptr<const infra::admin::AdminSurface> surface,
                 app::TaskGroup& tasks);

// The setup code a first claim over the web must carry: made when no password is set, no
// workstation ever enrolled and a browser can reach the surface; none otherwise. Its file is
// removed once a password exists.
std::shared_ptr<const infra::admin::SetupCode> first_run_setup_code(
    const std::filesystem::path& data_dir, bool password_set, bool used, bool admin_runs);

// The practice server's notices once the surface listens: which deployment this is, where its
// administrator's page is or what is missing for anybody to administer it, and whether its
// certificate authority is running out.
void announce_deployment(const app::DeploymentIdentity& deployment, app::AdminPassword& password,
                         const std::filesystem::path& data_dir,
                         const std::optional<SocketAddress>& admin, bool used,
                         const infra::admin::SetupCode* setup_code);

// One notice for a deployment without an administrator password.
void admin_password_warnings(const std::filesystem::path& data_dir,
                             const std::optional<SocketAddress>& admin, bool used,
                             const infra::admin::SetupCode* setup_code);

// One probe of a running server's /healthz; throws the failure's text.
void healthcheck(const SocketAddress& address);

}  // namespace velmarin::server

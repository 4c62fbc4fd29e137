#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "app/port/model_installs.hpp"
#include "app/sync/named_lock.hpp"
#include "app/usecase/manage_models.hpp"

namespace velmarin::infra {

// The refusal of a second install of a model whose install runs.
struct AlreadyFetching {
    friend bool operator==(const AlreadyFetching&, const AlreadyFetching&) = default;
};
// "this model is already being fetched"
std::string to_string(AlreadyFetching);

// Installs an administrator started: each runs as a background task of its own, so the page that
// asked may go away. Remembers how far each running install has got and why the last one of a
// model failed; one running install per model.
class Installs final : public app::ModelInstalls {
  public:
    explicit Installs(std::shared_ptr<app::ManageModels> models);

    // Starts the install unless one of the model runs; returns at once.
    std::expected<void, AlreadyFetching> start_install(const domain::ModelId& model);
    // True when an install of the model was running and is now told to stop.
    bool cancel_install(const domain::ModelId& model);
    // Drops the model's failure record; a running install is left alone.
    void forget_install(const domain::ModelId& model);
    std::optional<std::string> install_failure(const domain::ModelId& model) const;

    std::optional<app::InstallProgress> progress(const domain::ModelId& model) const override;
    std::optional<std::string> failure(const domain::ModelId& model) const override;

  private:
    struct Running {
        std::stop_source cancel;
        app::InstallProgress progress;
    };
    struct Failed {
        std::string text;
    };
    using State = std::variant<Running, Failed>;
    using Table = std::map<domain::ModelId, State>;

    static void run_install(std::shared_ptr<app::Guarded<Table>> table,
                            std::shared_ptr<app::ManageModels> models, domain::ModelId model,
                            std::stop_token cancel);

    std::shared_ptr<app::ManageModels> models_;
    // Shared with the running tasks, which outlive no one's interest in them but may outlive this.
    std::shared_ptr<app::Guarded<Table>> table_ = std::make_shared<app::Guarded<Table>>();
};

}  // namespace velmarin::infra

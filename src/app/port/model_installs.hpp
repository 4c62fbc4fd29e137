#pragma once

#include <optional>
#include <string>

#include "app/port/model_provisioner.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Installs started from the admin surface.
class ModelInstalls {
  public:
    virtual ~ModelInstalls() = default;

    // The install of that model running now.
    virtual std::optional<InstallProgress> progress(const domain::ModelId& model) const = 0;
    // The text of the error that ended the last install of that model, when it failed.
    virtual std::optional<std::string> failure(const domain::ModelId& model) const = 0;
};

}  // namespace velmarin::app

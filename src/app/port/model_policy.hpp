#pragma once

#include <expected>
#include <string>
#include <vector>

#include "domain/identity.hpp"

namespace velmarin::app {

// Which installed models are offered to workstations.
class ModelPolicy {
  public:
    virtual ~ModelPolicy() = default;

    // True unless the model is withheld.
    virtual bool is_offered(const domain::ModelId& model) = 0;
    // The models withheld from workstations; a setting that cannot be read counts as none.
    virtual std::vector<domain::ModelId> withheld() = 0;
    // Offers (true) or withholds (false) a model; or says why the change was refused.
    virtual std::expected<void, std::string> set_offered(const domain::ModelId& model,
                                                         bool offered) = 0;
};

}  // namespace velmarin::app

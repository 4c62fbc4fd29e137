#pragma once

#include <expected>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// The models a workstation may use: the installed ones the model policy does not withhold.
class OfferedModels {
  public:
    virtual ~OfferedModels() = default;

    // TranscribeError::NotOffered when the model is withheld (whether or not it is installed),
    // else what the model store answers.
    virtual std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) = 0;
    virtual std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() = 0;
};

}  // namespace velmarin::app

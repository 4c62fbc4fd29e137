#pragma once

#include <expected>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// The model files present in the model directory.
class ModelStore {
  public:
    virtual ~ModelStore() = default;

    // The file with that id, or TranscribeError::NotInstalled.
    virtual std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) = 0;
    virtual std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() = 0;
};

}  // namespace velmarin::app

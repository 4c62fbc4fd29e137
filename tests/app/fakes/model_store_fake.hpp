/*
 * Looks model files up in a public vector. A set list_error fails both the single lookup and the
 * listing, ahead of anything in the vector, so an installed id then reports that error and not its
 * file.
 */
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <vector>

#include "app/port/model_store.hpp"

namespace velmarin::app::testing {

// The model directory as a list of files; `list_error` stands for a directory that cannot be
// listed.
class FakeModelStore final : public ModelStore {
  public:
    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override {
        if (list_error) {
            return std::unexpected(*list_error);
        }
        // The first file with the id wins; without one the error is made from the id asked for.
        const auto file = std::ranges::find(files, id, &domain::ModelFile::id);
        if (file == files.end()) {
            return std::unexpected(domain::TranscribeError::not_installed(id));
        }
        return *file;
    }

    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override {
        if (list_error) {
            return std::unexpected(*list_error);
        }
        return files;
    }

    std::vector<domain::ModelFile> files;
    std::optional<domain::TranscribeError> list_error;
};

}  // namespace velmarin::app::testing

/*
 * Filters a list of installed model files through a list of withheld ids, for both a single lookup
 * and a listing. A lookup notes its id in `finds` whatever the answer; a listing leaves no trace.
 */
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <vector>

#include "app/port/offered_models.hpp"

namespace velmarin::app::testing {

// The installed model files less the withheld ids. A withheld id is not offered whether or not
// it is installed.
class FakeOfferedModels final : public OfferedModels {
  public:
    std::expected<domain::ModelFile, domain::TranscribeError> find(
        const domain::ModelId& id) override {
        finds.push_back(id);
        if (std::ranges::find(withheld, id) != withheld.end()) {
            return std::unexpected(domain::TranscribeError::not_offered(id));
        }
        const auto file = std::ranges::find(installed, id, &domain::ModelFile::id);
        if (file == installed.end()) {
            return std::unexpected(domain::TranscribeError::not_installed(id));
        }
        return *file;
    }

    std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> list() override {
        // list_error affects the listing alone; find() does not look at it.
        if (list_error) {
            return std::unexpected(*list_error);
        }
        // The files keep their installed order: with a, b and c installed and b withheld, the list
        // is a, c. An id withheld but not installed has no effect here.
        std::vector<domain::ModelFile> offered;
        for (const auto& file : installed) {
            if (std::ranges::find(withheld, file.id) == withheld.end()) {
                offered.push_back(file);
            }
        }
        return offered;
    }

    std::vector<domain::ModelFile> installed;
    std::vector<domain::ModelId> withheld;
    std::optional<domain::TranscribeError> list_error;
    std::vector<domain::ModelId> finds;
};

}  // namespace velmarin::app::testing

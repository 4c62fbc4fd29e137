/*
 * Serves a catalogue the test fills in a public vector: the span from entries() views that vector
 * and goes stale when it reallocates, while find() copies out the first entry with the id, or
 * nothing.
 */
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "app/port/model_catalogue.hpp"

namespace velmarin::app::testing {

class FakeModelCatalogue final : public ModelCatalogue {
  public:
    std::span<const CatalogueEntry> entries() const override { return catalogue; }

    std::optional<CatalogueEntry> find(const domain::ModelId& id) const override {
        const auto entry = std::ranges::find(catalogue, id, &CatalogueEntry::id);
        if (entry == catalogue.end()) {
            return std::nullopt;
        }
        return *entry;
    }

    std::vector<CatalogueEntry> catalogue;
};

}  // namespace velmarin::app::testing

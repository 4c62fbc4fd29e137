#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/port/model_catalogue.hpp"

namespace velmarin::infra {

// Where the built-in models are published: the public model hub and our own object store.
inline constexpr std::string_view kModelHubBase = "https://huggingface.co";
// The object store is given its public address when a release is packaged.
inline constexpr std::string_view kObjectStoreBase = "https://models.velmarin.invalid";

// The five models this server knows, in catalogue order.
std::vector<app::CatalogueEntry> builtin_catalogue();

// A fixed catalogue, shared read-only for the life of the process.
class BuiltinCatalogue final : public app::ModelCatalogue {
  public:
    explicit BuiltinCatalogue(std::vector<app::CatalogueEntry> entries)
        : entries_(std::move(entries)) {}

    std::span<const app::CatalogueEntry> entries() const override { return entries_; }
    std::optional<app::CatalogueEntry> find(const domain::ModelId& id) const override;

  private:
    std::vector<app::CatalogueEntry> entries_;
};

}  // namespace velmarin::infra

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>

#include "app/port/model_catalogue.hpp"
#include "domain/errors.hpp"

namespace velmarin::app {

enum class InstallStage { Downloading, Verifying, Extracting, Done };

// One progress report of an install.
struct InstallProgress {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    InstallStage stage = InstallStage::Downloading;

    friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

using ProgressCallback = std::function<void(const InstallProgress&)>;

// Installs, checks and removes models.
class ModelProvisioner {
  public:
    virtual ~ModelProvisioner() = default;

    virtual std::expected<void, domain::ProvisionError> install(const CatalogueEntry& entry,
                                                                ProgressCallback progress,
                                                                std::stop_token cancel) = 0;
    // True when every file is present and hashes as the catalogue says.
    virtual std::expected<bool, domain::ProvisionError> verify(const CatalogueEntry& entry) = 0;
    // The bytes reclaimed.
    virtual std::expected<std::uint64_t, domain::ProvisionError> remove(
        const CatalogueEntry& entry) = 0;
    // The size of a transfer of this model that stopped part way; 0 when there is none.
    virtual std::uint64_t partial_bytes(const CatalogueEntry& entry) = 0;
};

}  // namespace velmarin::app

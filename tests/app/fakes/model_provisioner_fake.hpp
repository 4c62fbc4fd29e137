/*
 * Plays back answers the test prepared for installing, verifying, removing and asking after
 * partial downloads, noting the id of each entry it is asked about. Nothing is downloaded and no
 * thread is started: progress steps reach the callback on the caller's thread, before install()
 * returns. The answers stay as set until the test changes them.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/model_provisioner.hpp"

namespace velmarin::app::testing {

// Records what it was asked. An install reports `install_progress` in order and then answers
// `install_error`, or succeeds.
class FakeModelProvisioner final : public ModelProvisioner {
  public:
    std::expected<void, domain::ProvisionError> install(const CatalogueEntry& entry,
                                                        ProgressCallback progress,
                                                        std::stop_token cancel) override {
        installs.push_back(entry.id);
        // Kept so a test can see whether the caller asked for a stop; the install itself plays on
        // regardless of it.
        install_tokens.push_back(std::move(cancel));
        for (const auto& step : install_progress) {
            // Steps are reported even when install_error is set, like a download that fails
            // partway.
            progress(step);
        }
        if (install_error) {
            return std::unexpected(*install_error);
        }
        return {};
    }

    std::expected<bool, domain::ProvisionError> verify(const CatalogueEntry& entry) override {
        verifies.push_back(entry.id);
        return verify_answer;
    }

    std::expected<std::uint64_t, domain::ProvisionError> remove(
        const CatalogueEntry& entry) override {
        removes.push_back(entry.id);
        return remove_answer;
    }

    std::uint64_t partial_bytes(const CatalogueEntry& entry) override {
        partials_asked.push_back(entry.id);
        const auto found = partial.find(entry.id.text());
        // An id missing from the map counts as zero bytes, and find() does not add it there.
        return found == partial.end() ? 0 : found->second;
    }

    std::vector<InstallProgress> install_progress;
    std::optional<domain::ProvisionError> install_error;
    std::expected<bool, domain::ProvisionError> verify_answer = true;
    std::expected<std::uint64_t, domain::ProvisionError> remove_answer = 0;
    // Bytes of interrupted downloads, by model id.
    std::map<std::string, std::uint64_t> partial;

    std::vector<domain::ModelId> installs;
    std::vector<std::stop_token> install_tokens;
    std::vector<domain::ModelId> verifies;
    std::vector<domain::ModelId> removes;
    std::vector<domain::ModelId> partials_asked;
};

}  // namespace velmarin::app::testing

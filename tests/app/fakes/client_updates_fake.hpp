#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/port/client_updates.hpp"

namespace velmarin::app::testing {

// The installers offered, as a test sets them: each release with its file, or none yet.
class FakeClientReleases final : public ClientReleases {
  public:
    std::vector<ClientInstaller> offered() override { return installers; }
    std::optional<ClientInstaller> installer(domain::Platform platform) override {
        auto found = std::ranges::find(installers, platform, [](const ClientInstaller& offered) {
            return offered.release.platform;
        });
        if (found == installers.end()) {
            return std::nullopt;
        }
        return *found;
    }
    void refresh(std::stop_token) override { ++refreshed; }

    std::vector<ClientInstaller> installers;
    int refreshed = 0;
};

// The two update settings; a setter refuses with `refusal` when one is set.
class FakeUpdatePolicy final : public UpdatePolicy {
  public:
    bool workstation_updates() override { return announce; }
    std::expected<void, std::string> set_workstation_updates(bool on) override {
        if (refusal) {
            return std::unexpected(*refusal);
        }
        announce = on;
        return {};
    }
    bool check_for_updates() override { return ask_upstream; }
    std::expected<void, std::string> set_check_for_updates(bool on) override {
        if (refusal) {
            return std::unexpected(*refusal);
        }
        ask_upstream = on;
        return {};
    }

    bool announce = true;
    bool ask_upstream = true;
    std::optional<std::string> refusal;
};

}  // namespace velmarin::app::testing

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/identity.hpp"

namespace velmarin::app {

// One workstation installer release.
struct ClientRelease {
    std::string version;
    std::string file_name;             // what the workstation saves it as
    std::vector<std::string> sources;  // where its bytes can be fetched
    std::string sha256;                // lowercase hex
    std::uint64_t size_bytes = 0;
    domain::Platform platform = domain::Platform::Windows;

    friend bool operator==(const ClientRelease&, const ClientRelease&) = default;
};

// A release offered for a platform and, once its bytes have been checked against the release,
// the installer file on this server. Without a path the release is known but not yet handed out.
struct ClientInstaller {
    ClientRelease release;
    std::optional<std::filesystem::path> path;

    friend bool operator==(const ClientInstaller&, const ClientInstaller&) = default;
};

// The installers this server hands to its workstations.
class ClientReleases {
  public:
    virtual ~ClientReleases() = default;

    // The release offered for each platform that has one, with its verified file if there is one.
    virtual std::vector<ClientInstaller> offered() = 0;
    virtual std::optional<ClientInstaller> installer(domain::Platform platform) = 0;
    // Compares the installers with what is published and fetches newer ones; gives up when
    // `stop` is requested.
    virtual void refresh(std::stop_token stop) = 0;
};

// The two update settings of a practice server.
class UpdatePolicy {
  public:
    virtual ~UpdatePolicy() = default;

    // Workstations are told about newer installers.
    virtual bool workstation_updates() = 0;
    virtual std::expected<void, std::string> set_workstation_updates(bool on) = 0;
    // The server asks daily for a newer release of itself.
    virtual bool check_for_updates() = 0;
    virtual std::expected<void, std::string> set_check_for_updates(bool on) = 0;
};

}  // namespace velmarin::app

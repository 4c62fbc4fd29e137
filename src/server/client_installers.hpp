#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "infra/clients.hpp"
#include "server/args.hpp"

namespace velmarin::server {

// Where the installers handed to workstations come from, chosen from --client-bundle, the
// "installers" directory beside this executable and --no-update-check, and logged in one line.
// Practice server only; never fails.
std::shared_ptr<infra::ClientInstallers> client_installer_sources(const Args& args);
// The same choice with the carried directory given, as `carried_installers_dir` finds it.
std::shared_ptr<infra::ClientInstallers> choose_installer_sources(
    const Args& args, const std::optional<std::filesystem::path>& carried);

// The "installers" directory beside the running executable (links resolved), when it is one.
std::optional<std::filesystem::path> carried_installers_dir();

// How long after the start the first release check comes.
std::chrono::seconds first_update_check_delay();

}  // namespace velmarin::server

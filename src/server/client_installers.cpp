/*
 * Decides where the client installers come from and when the first release check is due.
 * client_installer_sources looks for a carried directory and passes it to
 * choose_installer_sources, which tries the cases from most to least specific: a directory named
 * on the command line, the carried one, then the bucket alone. --no-update-check removes the
 * bucket from whichever case applies. Each outcome is a ClientInstallers built by a different
 * factory from the same settings.
 */
#include "server/client_installers.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "domain/log.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// What is signed for, and where the object store keeps it. A test build may be pointed at a key it
// made itself and at a loopback store; a release build trusts only what it was built with.
infra::ClientInstallersSettings installer_settings(const Args& args) {
    infra::ClientInstallersSettings settings{
        .data_dir = args.data_dir,
        .release_key = VELMARIN_RELEASE_KEY,
        .installers_base = std::string(infra::kInstallersBase),
        .protocol_major = infra::kProtocolMajor,
    };
#ifdef VELMARIN_TEST_HOOKS
    // A variable that is set but empty counts as unset and leaves the built-in value in place; the
    // same holds for the base below.
    if (const char* key = std::getenv("VELMARIN_TEST_RELEASE_KEY"); key != nullptr && *key != 0) {
        settings.release_key = key;
    }
    if (const char* base = std::getenv("VELMARIN_TEST_INSTALLERS_BASE");
        base != nullptr && *base != 0) {
        settings.installers_base = base;
    }
#endif
    return settings;
}

}  // namespace

std::optional<std::filesystem::path> carried_installers_dir() {
    std::error_code error;
    // The kernel's link gives the real path of the binary, so a server started through a link in
    // /usr/bin but stored in /opt/velmarin looks in /opt/velmarin/installers.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.has_parent_path()) {
        return std::nullopt;
    }
    auto dir = executable.parent_path() / "installers";
    // The overload with an error code does not throw: a missing or unreadable path gives false and
    // ends as "nothing carried".
    if (!std::filesystem::is_directory(dir, error)) {
        return std::nullopt;
    }
    return dir;
}

// With --client-bundle the carried directory is not even looked up, since the bundle wins in any
// case.
std::shared_ptr<infra::ClientInstallers> client_installer_sources(const Args& args) {
    return choose_installer_sources(args,
                                    args.client_bundle ? std::nullopt : carried_installers_dir());
}

std::shared_ptr<infra::ClientInstallers> choose_installer_sources(
    const Args& args, const std::optional<std::filesystem::path>& carried) {
    // Each branch below moves these settings into its factory and returns at once, so they are
    // moved from only once.
    auto settings = installer_settings(args);
    using infra::ClientInstallers;
    if (args.client_bundle) {
        log::info(kTarget, "handing out the client installers in this directory, and fetching none",
                  {{"dir", args.client_bundle->string()}});
        return ClientInstallers::from_directory(std::move(settings), *args.client_bundle);
    }
    // Must come before the plain carried case, which would otherwise match first and add the
    // bucket despite --no-update-check.
    if (carried && args.no_update_check) {
        log::info(kTarget,
                  "handing out the client installers this server carried; --no-update-check, so "
                  "nothing newer is fetched",
                  {{"dir", carried->string()}});
        return ClientInstallers::from_directory(std::move(settings), *carried);
    }
    if (carried) {
        log::info(kTarget,
                  "handing out the client installers this server carried, and any newer one "
                  "published since",
                  {{"dir", carried->string()}});
        return ClientInstallers::from_directory_and_bucket(std::move(settings), *carried);
    }
    if (args.no_update_check) {
        log::info(kTarget,
                  "--no-update-check and no installers beside this server: workstations are "
                  "offered no client unless --client-bundle names a directory");
        return ClientInstallers::without_sources(std::move(settings));
    }
    return ClientInstallers::from_bucket(std::move(settings));
}

std::chrono::seconds first_update_check_delay() {
#ifdef VELMARIN_TEST_HOOKS
    // Lets an end-to-end test see a check without waiting five minutes.
    if (const char* delay = std::getenv("VELMARIN_TEST_UPDATE_CHECK_DELAY_S");
        delay != nullptr && *delay != 0) {
        // Text that does not start with a number parses as 0, which makes the first check due at
        // once.
        return std::chrono::seconds(std::strtoll(delay, nullptr, 10));
    }
#endif
    return std::chrono::seconds(300);
}

}  // namespace velmarin::server

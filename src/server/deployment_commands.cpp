/*
 * Carries out two one-off commands on the data directory: printing a summary of the deployment and
 * setting the administrator password. Both open the store through open_data_dir with the database
 * key from the process secrets, and turn returned errors into StartupErrors that name the
 * database. Setting the password asks and checks everything at the terminal first, and touches the
 * store only afterwards.
 */
#include "server/deployment_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/port/clock.hpp"
#include "domain/utf8.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/devices.hpp"
#include "infra/store/store.hpp"
#include "server/error_chain.hpp"
#include "server/password_prompt.hpp"

namespace velmarin::server {

namespace {

std::shared_ptr<infra::Store> open_data_dir(const Args& args, const ProcessSecrets& secrets) {
    auto store = infra::open_store(args.data_dir, secrets.database_key);
    if (!store) {
        throw StartupError(domain::to_string(store.error()));
    }
    return *std::move(store);
}

// Used only in error texts here; the store itself is opened from the directory.
std::string database_path(const Args& args) {
    return (args.data_dir / "server.db").string();
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string ask(std::string_view prompt) {
    auto answer = prompt_password(prompt);
    if (!answer) {
        // rethrow_with_context needs an exception in flight to attach as the cause, so the
        // returned error is thrown and caught on the spot.
        try {
            throw std::system_error(answer.error());
        } catch (const std::exception&) {
            rethrow_with_context("this needs a terminal to type a password into");
        }
    }
    return *std::move(answer);
}

}  // namespace

void show_deployment(const Args& args, const ProcessSecrets& secrets) {
    auto store = open_data_dir(args, secrets);
    auto deployment = infra::Deployment::load_or_create(*store, std::chrono::system_clock::now());
    if (!deployment) {
        throw_with_context("load the deployment identity from " + database_path(args),
                           domain::to_string(deployment.error()));
    }
    infra::AdminPasswordStore password(store, std::make_shared<app::SystemClock>());
    infra::StoredDevices devices(store);

    // Labels are padded to 16 characters so the values line up: "deployment" has 10 and gets 6
    // spaces.
    print(fmt::format("{:<16}{}\n", "deployment", (*deployment)->id()));
    print(fmt::format("{:<16}{}\n", "administrator",
                      password.is_set()
                          ? "a password is set"
                          : "not set yet \u2014 open the admin page, or run --set-admin-password"));
    // A failed listing becomes the text of its own line and does not end the command, so the data
    // directory is still printed.
    const auto listed = devices.list();
    print(fmt::format("{:<16}{}\n", "workstations",
                      listed ? std::to_string(listed->size()) + " enrolled"
                             : "could not be read: " + domain::to_string(listed.error())));
    // A path need not be valid UTF-8, so it is converted for display and may differ from the bytes
    // on disk.
    print(fmt::format("{:<16}{}\n", "data directory", domain::lossy_utf8(args.data_dir.native())));
}

void set_admin_password(const Args& args, const ProcessSecrets& secrets) {
    if (args.sidecar) {
        throw StartupError("a sidecar has no admin surface and nobody to administer it");
    }
    // Both answers are collected before they are compared, and the rules are checked once on the
    // agreed text. A refusal at either step leaves the store unopened.
    const auto first = ask("new administrator password: ");
    const auto second = ask("the same again: ");
    if (first != second) {
        throw StartupError("the two did not match; nothing was changed");
    }
    if (auto refused = domain::check_password_rules(first)) {
        throw StartupError(domain::to_string(*refused));
    }
    auto store = open_data_dir(args, secrets);
    infra::AdminPasswordStore password(store, std::make_shared<app::SystemClock>());
    // Read before the two changes below, because afterwards it could no longer tell a first
    // password from a replacement.
    const bool had_password = password.is_set();
    // Comes before the replacement, and a failure here throws, so the new password is not stored
    // over an earlier key that could not be adopted.
    if (auto adopted = password.adopt_legacy_admin_key(); !adopted) {
        throw_with_context("adopt the earlier admin key in " + database_path(args),
                           domain::to_string(adopted.error()));
    }
    if (auto replaced = password.replace_admin_password(first); !replaced) {
        throw_with_context("store the administrator password in " + database_path(args),
                           domain::to_string(replaced.error()));
    }
    print("the administrator password was set. Nothing prints it and nothing can read it back.\n");
    // Only the first password claims the deployment; a later change prints just the line above.
    if (!had_password) {
        print("this deployment is now claimed; workstations can enrol.\n");
    }
}

}  // namespace velmarin::server

#pragma once

#include "server/args.hpp"
#include "server/secrets.hpp"

namespace velmarin::server {

// --show-deployment: the deployment id, whether an administrator password is set, how many
// workstations are enrolled and the data directory, on four lines of standard output. Nothing is
// printed until the store and the deployment have been read. Throws a StartupError.
void show_deployment(const Args& args, const ProcessSecrets& secrets);

// --set-admin-password: the new password typed twice at the controlling terminal, never on
// standard input or output, replaces whatever password there was; being able to open the data
// directory is the proof of authority. Nothing is opened before both answers agree and pass the
// length rule. Throws a StartupError.
void set_admin_password(const Args& args, const ProcessSecrets& secrets);

}  // namespace velmarin::server

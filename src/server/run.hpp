#pragma once

#include <stop_token>

#include "server/args.hpp"
#include "server/secrets.hpp"

namespace velmarin::server {

// The server's main body: the start-up sequence, serving and the orderly stop. Throws a
// StartupError chain when start-up or serving fails.
void run(Args args, ProcessSecrets secrets, std::stop_token service_stop);

}  // namespace velmarin::server

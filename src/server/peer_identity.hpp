#pragma once

#include <ostream>

namespace velmarin::server {

// --peer-identity: a new certificate and key for sharing, for this machine's name ("velmarin"
// when it has none), written to `out` as the certificate PEM then the key PEM and nothing else.
// Throws a StartupError, with nothing written, when they cannot be made.
void print_peer_identity(std::ostream& out);

}  // namespace velmarin::server

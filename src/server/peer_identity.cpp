/*
 * Builds the certificate and key in memory, then writes them out; the check between the two is
 * what keeps a failure from leaving partial output.
 */
#include "server/peer_identity.hpp"

#include "infra/peer/identity.hpp"
#include "server/error_chain.hpp"
#include "server/tls_identity.hpp"

namespace velmarin::server {

void print_peer_identity(std::ostream& out) {
    const std::string name = machine_name().value_or("velmarin");
    const auto identity = infra::make_peer_identity(name);
    if (!identity) {
        throw StartupError("a peer identity could not be made: " + identity.error());
    }
    out << identity->certificate_pem << identity->key_pem.expose();
    out.flush();
}

}  // namespace velmarin::server

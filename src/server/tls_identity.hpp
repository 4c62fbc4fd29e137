#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/sensitive.hpp"
#include "server/args.hpp"

struct ssl_ctx_st;

namespace velmarin::infra {
class Deployment;
}

namespace velmarin::server {

// The certificate chain and key the main listener answers with; kept only in memory.
struct ServerIdentity {
    std::string certificate_chain;
    domain::Sensitive private_key;
};

// This machine's name: COMPUTERNAME, HOSTNAME, /etc/hostname, then the kernel's host name; the
// first that is non-empty once stripped of surrounding white space. Read anew on each call.
// Fails with "no hostname".
std::expected<std::string, std::string> machine_name();

// The names an issued certificate is made for: the --advertise values as given, or else the
// machine name (when there is one), "localhost" and "127.0.0.1".
std::vector<std::string> server_names(const std::vector<std::string>& advertise);

// A practice server's pair, unless --insecure-no-tls: the practice's own (--tls-cert and
// --tls-key) or one issued now by the deployment's authority. Throws a StartupError.
ServerIdentity tls_identity(const Args& args, const infra::Deployment& deployment);

// The listener's TLS settings: the pair, no client certificate asked for. The chain and key are
// checked first (the chain holds a certificate, the key is the certificate's), so a pair the
// TLS layer would refuse ends start-up with "the certificate could not be used" before the
// server reports itself ready.
std::shared_ptr<ssl_ctx_st> tls_context(const ServerIdentity& identity);

}  // namespace velmarin::server

#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace velmarin::server {

// A TLS server context for a gRPC listener whose connections our own gate takes: the certificate
// chain (leaf first) and its key, TLS 1.2 or later, ALPN "h2" required as gRPC's own TLS
// requires it, no renegotiation, no client certificate asked for. Fails with the TLS library's
// reason when the chain or key cannot be used.
std::expected<std::shared_ptr<ssl_ctx_st>, std::string> server_tls_context(
    std::string_view chain_pem, std::string_view key_pem);

}  // namespace velmarin::server

#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

// The deployment's certificate authority and the server certificates it issues.
namespace velmarin::infra {

// The self-signed authority certificate for `ca_key` as PEM: "Velmarin deployment authority",
// valid from 2020-01-01 for 3,650 days from `now`, a CA that signs only end certificates. `now` is
// in whole seconds, which reach past the year 9999 where the clock's own nanoseconds do not.
std::expected<std::string, std::string> make_authority_certificate(EVP_PKEY* ca_key,
                                                                   std::chrono::sys_seconds now);

// The not after of the certificate in the PEM text (read leniently); nullopt when it cannot be
// read or lies before 1970.
std::optional<std::chrono::sys_seconds> certificate_not_after(std::string_view pem);

struct IssuedCertificate {
    std::string chain_pem;  // the new certificate, then the authority's text as stored
    std::string key_pem;    // the new private key, PKCS#8
};

// What an authority needs to issue a server certificate.
struct AuthorityPems {
    std::string_view deployment_id;
    std::string_view ca_key;
    std::string_view ca_certificate;
};

// A new key and a certificate for it, signed by the authority, naming every server name as a
// subjectAltName (addresses as iPAddress, the rest as dNSName) and ending one day before the
// authority. Fails with "<what>: <cause>".
std::expected<IssuedCertificate, std::string> issue_server_certificate(
    const AuthorityPems& authority, const std::vector<std::string>& names);

}  // namespace velmarin::infra

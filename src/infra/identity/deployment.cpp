#include "infra/identity/deployment.hpp"

#include <openssl/crypto.h>

#include "infra/identity/openssl.hpp"

namespace velmarin::infra {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

Deployment::Deployment(std::string deployment_id, EnrolmentSecret enrolment_secret,
                       std::string session_signing_key, std::string ca_certificate,
                       std::string ca_key)
    : deployment_id_(std::move(deployment_id)),
      enrolment_secret_(enrolment_secret),
      session_signing_key_(std::move(session_signing_key)),
      ca_certificate_(std::move(ca_certificate)),
      ca_key_(std::move(ca_key)) {}

CertificatePin Deployment::authority_pin() const {
    return certificate_pin(ossl::pem_der(ca_certificate_));
}

std::string Deployment::enrolment_code() const {
    // Computed on each call, so it always carries the pin of the stored authority.
    return encode_enrolment_code(enrolment_secret_, authority_pin());
}

std::optional<std::chrono::sys_seconds> Deployment::authority_expires_at() const {
    return certificate_not_after(ca_certificate_);
}

bool Deployment::renewal_due(std::chrono::system_clock::time_point now) const {
    return app::authority_renewal_due(authority_expires_at(), now);
}

bool Deployment::matches(std::string_view code) const {
    const auto decoded = decode_enrolment_code(code);
    // Only the secret decides; the pin is the workstation's to check. Compared in constant time
    // so a guesser learns nothing from how long a refusal takes.
    return decoded.has_value() && CRYPTO_memcmp(decoded->secret.data(), enrolment_secret_.data(),
                                                enrolment_secret_.size()) == 0;
}

std::expected<IssuedCertificate, std::string> issue_server_certificate(
    const Deployment& deployment, const std::vector<std::string>& names) {
    return issue_server_certificate(
        AuthorityPems{
            .deployment_id = deployment.id(),
            .ca_key = deployment.ca_key(),
            .ca_certificate = deployment.ca_certificate(),
        },
        names);
}

std::optional<EnrolmentSecret> parse_enrolment_secret(std::string_view hex) {
    EnrolmentSecret secret{};
    if (hex.size() != secret.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        secret[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return secret;
}

std::expected<std::string, std::string> generate_signing_key() {
    auto key = ossl::generate_p256_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    return ossl::private_key_pem(key->get());
}

}  // namespace velmarin::infra

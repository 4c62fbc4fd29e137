/*
 * Loads a deployment's identity from the settings table, making the rows that are missing, and
 * answers questions about it. The certificate comes last in the loading because it is signed with
 * the authority key from the row before it. After that no method changes the rows: the pin, the
 * code and the expiry are worked out from them on each call. Issuing a server certificate passes
 * views of the same rows to the certificate code.
 */
#include "infra/identity/deployment.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "domain/text_forms.hpp"
#include "infra/identity/openssl.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

Deployment::Deployment(std::string deployment_id, EnrolmentSecret enrolment_secret,
                       std::string session_signing_key, std::string ca_certificate,
                       std::string ca_key)
    : deployment_id_(std::move(deployment_id)),
      enrolment_secret_(enrolment_secret),
      session_signing_key_(std::move(session_signing_key)),
      ca_certificate_(std::move(ca_certificate)),
      ca_key_(std::move(ca_key)) {}

std::expected<std::shared_ptr<Deployment>, domain::StoreError> Deployment::load_or_create(
    Store& store, std::chrono::system_clock::time_point now) {
    using domain::StoreError;
    // Each row is made only when absent and read back, so the first writer's value wins and a
    // row once written is never rewritten. A failing row ends the loading before the next.
    auto id = store.setting_or_create_uuid("deployment_id");
    if (!id) {
        return std::unexpected(id.error());
    }
    // The 12 has to match the size of EnrolmentSecret, since a row that decodes to any other
    // number of bytes is refused just below.
    auto secret_hex = store.setting_or_create_random_hex("enrolment_secret", 12);
    if (!secret_hex) {
        return std::unexpected(secret_hex.error());
    }
    const auto secret = parse_enrolment_secret(*secret_hex);
    if (!secret) {
        return std::unexpected(StoreError::unavailable("the enrolment secret is unreadable"));
    }
    // Shared by the two key rows, which differ only in name and message. When a key cannot be
    // made, the caller sees `not_made` in place of the library's cause.
    const auto key_row = [&](std::string_view name,
                             std::string_view not_made) -> std::expected<std::string, StoreError> {
        auto pem = store.setting_or_create(name, [&]() -> Store::Result<std::string> {
            auto key = generate_signing_key();
            if (!key) {
                return std::unexpected(StoreError::unavailable(std::string(not_made)));
            }
            return std::move(*key);
        });
        // An empty row is reported as a failure, so it is not passed on as though it were a key.
        if (pem && pem->empty()) {
            return std::unexpected(StoreError::unavailable(std::string(not_made)));
        }
        return pem;
    };
    auto signing_key = key_row("session_signing_key", "no session signing key could be made");
    if (!signing_key) {
        return std::unexpected(signing_key.error());
    }
    auto ca_key = key_row("ca_key", "no certificate authority key could be made");
    if (!ca_key) {
        return std::unexpected(ca_key.error());
    }
    auto ca_certificate = store.read_setting("ca_certificate");
    if (!ca_certificate) {
        return std::unexpected(ca_certificate.error());
    }
    // The outer result says whether the store could be read, the inner one whether the row exists.
    // The authority key is parsed only when the certificate is missing.
    if (!*ca_certificate) {
        auto key = ossl::read_private_key(*ca_key);
        if (!key) {
            return std::unexpected(StoreError::unavailable("the authority key: " + key.error()));
        }
        auto made =
            make_authority_certificate(key->get(), std::chrono::floor<std::chrono::seconds>(now));
        if (!made) {
            return std::unexpected(StoreError::unavailable(made.error()));
        }
        // What the store returns is used from here on, not `made`. Two servers starting together
        // would sign different certificates, and an enrolment code with the pin of one that was
        // not stored would match nothing the workstation is shown.
        auto stored = store.insert_setting_if_absent("ca_certificate", *made);
        if (!stored) {
            return std::unexpected(stored.error());
        }
        *ca_certificate = std::move(*stored);
    }
    return std::make_shared<Deployment>(std::move(*id), *secret, std::move(*signing_key),
                                        std::move(**ca_certificate), std::move(*ca_key));
}

// The pin covers the decoded bytes and not the PEM text, so the marker lines have no effect on it.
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
    // The AuthorityPems argument selects the other overload, so this is not a recursion. Its views
    // point into `deployment`, which outlives the call.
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
    const auto bytes = domain::bytes_from_hex(hex);
    // The size is checked before the copy because the target is a fixed array of 12 bytes that
    // longer input would overrun.
    if (!bytes || bytes->size() != secret.size()) {
        return std::nullopt;
    }
    std::ranges::copy(*bytes, secret.begin());
    return secret;
}

// Also makes the authority key in load_or_create, so both keys are P-256, whose point fits the 65
// bytes that the serial is computed from.
std::expected<std::string, std::string> generate_signing_key() {
    auto key = ossl::generate_p256_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    return ossl::private_key_pem(key->get());
}

}  // namespace velmarin::infra

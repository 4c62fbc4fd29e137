#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/deployment.hpp"
#include "domain/errors.hpp"
#include "infra/identity/certificates.hpp"
#include "infra/identity/code.hpp"

namespace velmarin::infra {

class Store;

// A practice server's deployment: its id, the secret its enrolment code carries, the key that
// signs access tokens and its certificate authority. Made once in the store and read back
// unchanged on every start; immutable, so shared freely between threads.
class Deployment final : public app::DeploymentIdentity, public app::EnrolmentPin {
  public:
    Deployment(std::string deployment_id, EnrolmentSecret enrolment_secret,
               std::string session_signing_key, std::string ca_certificate, std::string ca_key);

    // Reads the five deployment rows of the settings table, making each that is missing, in the
    // order deployment_id, enrolment_secret, session_signing_key, ca_key, ca_certificate; a row
    // that fails ends the loading before the next is made. Rows are never rewritten.
    static std::expected<std::shared_ptr<Deployment>, domain::StoreError> load_or_create(
        Store& store, std::chrono::system_clock::time_point now);

    const std::string& id() const { return deployment_id_; }
    const EnrolmentSecret& enrolment_secret() const { return enrolment_secret_; }
    const std::string& session_signing_key() const { return session_signing_key_; }
    const std::string& ca_certificate() const { return ca_certificate_; }
    const std::string& ca_key() const { return ca_key_; }

    // The pin of the stored authority certificate.
    CertificatePin authority_pin() const;

    std::string deployment_id() const override { return deployment_id_; }
    std::string enrolment_code() const override;
    std::optional<std::chrono::sys_seconds> authority_expires_at() const override;
    bool renewal_due(std::chrono::system_clock::time_point now) const override;

    bool matches(std::string_view code) const override;

  private:
    std::string deployment_id_;
    EnrolmentSecret enrolment_secret_;
    std::string session_signing_key_;
    std::string ca_certificate_;
    std::string ca_key_;
};

// A new server certificate from the deployment's authority, for these names.
std::expected<IssuedCertificate, std::string> issue_server_certificate(
    const Deployment& deployment, const std::vector<std::string>& names);

// The stored secret's 24 hexadecimal digits (either case) as bytes; nullopt otherwise.
std::optional<EnrolmentSecret> parse_enrolment_secret(std::string_view hex);

// A new ECDSA P-256 private key as PKCS#8 PEM, or the cause it could not be made.
std::expected<std::string, std::string> generate_signing_key();

}  // namespace velmarin::infra

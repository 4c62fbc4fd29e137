#include "app/usecase/enrol.hpp"

#include <utility>

namespace velmarin::app {

namespace {

using domain::AuthenticateError;
using domain::EnrolError;

// A wrong code or a wrong secret is recorded again only once this much has passed.
constexpr std::chrono::seconds kRefusalQuiet{60};

// Longest part of a refused hardware id that goes into the history.
constexpr std::size_t kRefusedHwidCharacters = 128;

bool continuation_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// True while the last recorded refusal is still within the quiet minute. A clock set back
// before the recorded time counts as due.
bool still_quiet(std::chrono::system_clock::time_point recorded,
                 std::chrono::system_clock::time_point now) {
    return now >= recorded &&
           std::chrono::duration_cast<std::chrono::seconds>(now - recorded) < kRefusalQuiet;
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; seen < count && end < text.size(); ++seen) {
        ++end;
        while (end < text.size() && continuation_byte(text[end])) {
            ++end;
        }
    }
    return std::string(text.substr(0, end));
}

Enrol::Enrol(std::shared_ptr<DeviceRegistry> devices, std::shared_ptr<TokenAuthority> tokens,
             std::shared_ptr<EnrolmentPin> pin, std::shared_ptr<AdminPassword> admin_password,
             std::shared_ptr<AuditLog> audit, std::shared_ptr<const Clock> clock)
    : devices_(std::move(devices)),
      tokens_(std::move(tokens)),
      pin_(std::move(pin)),
      admin_password_(std::move(admin_password)),
      audit_(std::move(audit)),
      clock_(std::move(clock)) {}

std::expected<EnrolledWorkstation, EnrolError> Enrol::enrol(EnrolmentRequest request) {
    auto enrolled = try_enrol(request);
    if (!enrolled && note_enrolment_refusal(enrolled.error())) {
        record(audit_event::kEnrolmentRefused, std::nullopt,
               to_string(enrolled.error()) + " (hwid " +
                   first_characters(request.hwid, kRefusedHwidCharacters) + ")");
    }
    return enrolled;
}

std::expected<EnrolledWorkstation, EnrolError> Enrol::try_enrol(const EnrolmentRequest& request) {
    // No workstation joins before the server has an administrator to look after it.
    if (!admin_password_->is_set()) {
        return std::unexpected(EnrolError::no_administrator());
    }
    if (!pin_->matches(request.enrolment_code)) {
        return std::unexpected(EnrolError::wrong_code());
    }
    auto known = devices_->find_by_hwid(request.hwid);
    if (!known) {
        return std::unexpected(EnrolError::from_store(std::move(known.error())));
    }
    if (*known) {
        const auto& device = **known;
        if (device.status == domain::DeviceStatus::Revoked) {
            return std::unexpected(EnrolError::revoked());
        }
        // A reinstalled workstation keeps its identity; only its secret changes.
        auto secret = devices_->re_enrol(device.id);
        if (!secret) {
            return std::unexpected(EnrolError::from_store(std::move(secret.error())));
        }
        record(audit_event::kReEnrolled, device.id, "");
        return EnrolledWorkstation{device.id, std::move(*secret)};
    }
    auto enrolled = devices_->enrol(NewDevice{request.hwid, request.device_name, request.user_hint,
                                              request.client_version, request.now});
    if (!enrolled) {
        return std::unexpected(EnrolError::from_store(std::move(enrolled.error())));
    }
    record(audit_event::kEnrolled, enrolled->device.id, request.hwid);
    return EnrolledWorkstation{std::move(enrolled->device.id), std::move(enrolled->secret)};
}

std::expected<IssuedToken, AuthenticateError> Enrol::authenticate(
    const domain::DeviceId& id, std::string_view secret,
    const std::optional<std::string>& client_version) {
    auto device = devices_->get(id);
    if (!device) {
        return std::unexpected(AuthenticateError::from_store(std::move(device.error())));
    }
    // Unknown and revoked workstations leave no trace in the history.
    if (!*device || (*device)->status == domain::DeviceStatus::Revoked) {
        return std::unexpected(AuthenticateError::not_recognised());
    }
    auto matches = devices_->check_secret(id, secret);
    if (!matches) {
        return std::unexpected(AuthenticateError::from_store(std::move(matches.error())));
    }
    if (!*matches) {
        if (note_secret_refusal(id)) {
            record(audit_event::kSecretRejected, id, "");
        }
        return std::unexpected(AuthenticateError::not_recognised());
    }
    auto token = tokens_->issue(domain::Subject::device(id));
    if (!token) {
        return std::unexpected(AuthenticateError::from_token(std::move(token.error())));
    }
    // Noting the visit is bookkeeping: a failure here does not turn away a good workstation.
    (void)devices_->touch(id, client_version, clock_->now());
    return std::move(*token);
}

std::expected<void, EnrolError> Enrol::revoke(const domain::DeviceId& id) {
    auto revoked = devices_->set_status(id, domain::DeviceStatus::Revoked);
    if (!revoked) {
        return std::unexpected(EnrolError::from_store(std::move(revoked.error())));
    }
    record(audit_event::kRevoked, id, "");
    return {};
}

std::expected<std::vector<domain::Device>, EnrolError> Enrol::list_devices() const {
    auto listed = devices_->list();
    if (!listed) {
        return std::unexpected(EnrolError::from_store(std::move(listed.error())));
    }
    return std::move(*listed);
}

bool Enrol::note_enrolment_refusal(const EnrolError& error) {
    // Revoked workstations and store failures are recorded every time; only the two refusals
    // anyone can provoke from outside share the one-a-minute slot.
    if (error.kind != EnrolError::Kind::WrongCode &&
        error.kind != EnrolError::Kind::NoAdministrator) {
        return true;
    }
    const auto now = clock_->now();
    auto last = lock_or_recover(enrolment_refusal_, "the refusal times");
    if (*last && still_quiet(**last, now)) {
        return false;
    }
    *last = now;
    return true;
}

bool Enrol::note_secret_refusal(const domain::DeviceId& id) {
    const auto now = clock_->now();
    auto last = lock_or_recover(secret_refusals_, "the refusal times");
    auto found = last->find(id);
    if (found != last->end() && still_quiet(found->second, now)) {
        return false;
    }
    (*last)[id] = now;
    return true;
}

void Enrol::record(std::string_view event, std::optional<domain::DeviceId> device,
                   std::string detail) {
    audit_->record(AuditEvent{std::string(event), std::move(device), std::move(detail)});
}

}  // namespace velmarin::app

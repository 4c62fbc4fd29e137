#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/identity.hpp"

// The error values of the ports and use cases. to_string gives the text a person sees (status
// messages, admin answers, the `error` field of log events); debug gives the form logs use.
namespace velmarin::domain {

struct StoreError {
    enum class Kind { Unavailable, NoSuchDevice };
    Kind kind = Kind::Unavailable;
    std::string text;  // Unavailable
    DeviceId device;   // NoSuchDevice

    static StoreError unavailable(std::string text) {
        return {Kind::Unavailable, std::move(text), {}};
    }
    static StoreError no_such_device(DeviceId id) {
        return {Kind::NoSuchDevice, {}, std::move(id)};
    }
    friend bool operator==(const StoreError&, const StoreError&) = default;
};
std::string to_string(const StoreError& error);
std::string debug(const StoreError& error);

struct TokenError {
    enum class Kind { Rejected, Unavailable };
    Kind kind = Kind::Rejected;
    std::string text;  // Unavailable

    static TokenError rejected() { return {Kind::Rejected, {}}; }
    static TokenError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    friend bool operator==(const TokenError&, const TokenError&) = default;
};
std::string to_string(const TokenError& error);
std::string debug(const TokenError& error);

struct AdminPasswordError {
    // Busy: every place in the hashing queue is taken, which says nothing of the password.
    enum class Kind { AlreadyClaimed, WrongPassword, Unusable, Unavailable, Busy };
    Kind kind = Kind::AlreadyClaimed;
    std::string text;  // the reason (Unusable) or the text (Unavailable, Busy)

    static AdminPasswordError already_claimed() { return {Kind::AlreadyClaimed, {}}; }
    static AdminPasswordError wrong_password() { return {Kind::WrongPassword, {}}; }
    static AdminPasswordError unusable(std::string reason) {
        return {Kind::Unusable, std::move(reason)};
    }
    static AdminPasswordError unavailable(std::string text) {
        return {Kind::Unavailable, std::move(text)};
    }
    static AdminPasswordError busy(std::string text) { return {Kind::Busy, std::move(text)}; }
    friend bool operator==(const AdminPasswordError&, const AdminPasswordError&) = default;
};
std::string to_string(const AdminPasswordError& error);
std::string debug(const AdminPasswordError& error);

struct ProvisionError {
    enum class Kind {
        NotInCatalogue,
        NotSupported,
        Network,
        Checksum,
        NotEnoughDiskSpace,
        Io,
        Cancelled,
        Unavailable
    };
    Kind kind = Kind::NotSupported;
    ModelId model;                // NotInCatalogue, Checksum
    std::string text;             // Network, Io, Unavailable
    std::uint64_t needed = 0;     // NotEnoughDiskSpace
    std::uint64_t available = 0;  // NotEnoughDiskSpace
    std::filesystem::path root;   // NotEnoughDiskSpace

    static ProvisionError not_in_catalogue(ModelId id) {
        return {Kind::NotInCatalogue, std::move(id), {}, 0, 0, {}};
    }
    static ProvisionError not_supported() { return {Kind::NotSupported, {}, {}, 0, 0, {}}; }
    static ProvisionError network(std::string text) {
        return {Kind::Network, {}, std::move(text), 0, 0, {}};
    }
    static ProvisionError checksum(ModelId id) {
        return {Kind::Checksum, std::move(id), {}, 0, 0, {}};
    }
    static ProvisionError not_enough_disk_space(std::uint64_t needed, std::uint64_t available,
                                                std::filesystem::path root) {
        return {Kind::NotEnoughDiskSpace, {}, {}, needed, available, std::move(root)};
    }
    static ProvisionError io(std::string text) { return {Kind::Io, {}, std::move(text), 0, 0, {}}; }
    static ProvisionError cancelled() { return {Kind::Cancelled, {}, {}, 0, 0, {}}; }
    // What is installed could not be read, so nothing may be fetched or removed on a guess.
    static ProvisionError unavailable(std::string text) {
        return {Kind::Unavailable, {}, std::move(text), 0, 0, {}};
    }
    friend bool operator==(const ProvisionError&, const ProvisionError&) = default;
};
std::string to_string(const ProvisionError& error);
std::string debug(const ProvisionError& error);

// How a live stream stands against its deadline.
enum class PaceHint { KeepingUp, CommittedOnly, Behind };
std::string_view debug(PaceHint pace);

// The scheduler's refusal; shown by its debug form.
struct AdmissionError {
    enum class Kind { QueueFull, TooLate, Cancelled, Draining };
    Kind kind = Kind::Cancelled;
    std::chrono::nanoseconds retry_after{0};  // QueueFull
    std::uint64_t depth = 0;                  // QueueFull
    std::uint64_t capacity = 0;               // QueueFull
    PaceHint pace = PaceHint::KeepingUp;      // TooLate

    static AdmissionError queue_full(std::chrono::nanoseconds retry_after, std::uint64_t depth,
                                     std::uint64_t capacity) {
        return {Kind::QueueFull, retry_after, depth, capacity, PaceHint::KeepingUp};
    }
    static AdmissionError too_late(PaceHint pace) { return {Kind::TooLate, {}, 0, 0, pace}; }
    static AdmissionError cancelled() { return {Kind::Cancelled, {}, 0, 0, PaceHint::KeepingUp}; }
    static AdmissionError draining() { return {Kind::Draining, {}, 0, 0, PaceHint::KeepingUp}; }
    friend bool operator==(const AdmissionError&, const AdmissionError&) = default;
};
// "QueueFull { retry_after: 500ms, depth: 2, capacity: 2 }", "TooLate { pace: Behind }",
// "Draining".
std::string debug(const AdmissionError& error);

struct TranscribeError {
    enum class Kind {
        NoEngine,
        NotInstalled,
        NotOffered,
        LoadFailed,
        DecodeFailed,
        Cancelled,
        TooLong,
        NotAdmitted,
        ListingFailed
    };
    Kind kind = Kind::Cancelled;
    ModelId model;                       // NoEngine, NotInstalled, NotOffered, LoadFailed
    std::string cause;                   // LoadFailed, DecodeFailed, ListingFailed: its own text
    std::chrono::nanoseconds length{0};  // TooLong
    std::chrono::nanoseconds max{0};     // TooLong
    AdmissionError admission;            // NotAdmitted

    static TranscribeError no_engine(ModelId id) { return make(Kind::NoEngine, std::move(id)); }
    static TranscribeError not_installed(ModelId id) {
        return make(Kind::NotInstalled, std::move(id));
    }
    static TranscribeError not_offered(ModelId id) { return make(Kind::NotOffered, std::move(id)); }
    static TranscribeError load_failed(const ModelId& id, std::string cause) {
        auto e = make(Kind::LoadFailed, id);
        e.cause = std::move(cause);
        return e;
    }
    static TranscribeError decode_failed(std::string cause) {
        auto e = make(Kind::DecodeFailed, {});
        e.cause = std::move(cause);
        return e;
    }
    static TranscribeError cancelled() { return make(Kind::Cancelled, {}); }
    static TranscribeError too_long(std::chrono::nanoseconds length, std::chrono::nanoseconds max) {
        auto e = make(Kind::TooLong, {});
        e.length = length;
        e.max = max;
        return e;
    }
    static TranscribeError not_admitted(AdmissionError admission) {
        auto e = make(Kind::NotAdmitted, {});
        e.admission = admission;
        return e;
    }
    // The model directory is there but could not be read through (no descriptor, no memory, an
    // I/O error): what is installed is unknown, which is not the same as nothing.
    static TranscribeError listing_failed(std::string cause) {
        auto e = make(Kind::ListingFailed, {});
        e.cause = std::move(cause);
        return e;
    }
    friend bool operator==(const TranscribeError&, const TranscribeError&) = default;

  private:
    static TranscribeError make(Kind kind, ModelId id) {
        TranscribeError e;
        e.kind = kind;
        e.model = std::move(id);
        return e;
    }
};
std::string to_string(const TranscribeError& error);

struct InstructError {
    enum class Kind {
        NoRuntime,
        NotInstalled,
        StartFailed,
        ContextTooSmall,
        Failed,
        NoDevice,
        Unavailable
    };
    Kind kind = Kind::NoRuntime;
    ModelId model;                // NotInstalled
    std::string text;             // StartFailed, Failed, NoDevice, Unavailable
    std::uint32_t needed = 0;     // ContextTooSmall
    std::uint32_t available = 0;  // ContextTooSmall

    static InstructError no_runtime() { return {Kind::NoRuntime, {}, {}, 0, 0}; }
    static InstructError not_installed(ModelId id) {
        return {Kind::NotInstalled, std::move(id), {}, 0, 0};
    }
    static InstructError start_failed(std::string text) {
        return {Kind::StartFailed, {}, std::move(text), 0, 0};
    }
    static InstructError context_too_small(std::uint32_t needed, std::uint32_t available) {
        return {Kind::ContextTooSmall, {}, {}, needed, available};
    }
    static InstructError failed(std::string text) {
        return {Kind::Failed, {}, std::move(text), 0, 0};
    }
    static InstructError no_device(std::string text) {
        return {Kind::NoDevice, {}, std::move(text), 0, 0};
    }
    // The installed models could not be listed.
    static InstructError unavailable(std::string text) {
        return {Kind::Unavailable, {}, std::move(text), 0, 0};
    }
    friend bool operator==(const InstructError&, const InstructError&) = default;
};
std::string to_string(const InstructError& error);

struct EnrolError {
    enum class Kind { Store, WrongCode, NoAdministrator, Revoked };
    Kind kind = Kind::WrongCode;
    StoreError store;  // Store

    static EnrolError from_store(StoreError e) { return {Kind::Store, std::move(e)}; }
    static EnrolError wrong_code() { return {Kind::WrongCode, {}}; }
    static EnrolError no_administrator() { return {Kind::NoAdministrator, {}}; }
    static EnrolError revoked() { return {Kind::Revoked, {}}; }
    friend bool operator==(const EnrolError&, const EnrolError&) = default;
};
std::string to_string(const EnrolError& error);

struct AuthenticateError {
    enum class Kind { Store, NotRecognised, Token };
    Kind kind = Kind::NotRecognised;
    StoreError store;  // Store
    TokenError token;  // Token

    static AuthenticateError from_store(StoreError e) { return {Kind::Store, std::move(e), {}}; }
    static AuthenticateError not_recognised() { return {Kind::NotRecognised, {}, {}}; }
    static AuthenticateError from_token(TokenError e) { return {Kind::Token, {}, std::move(e)}; }
    friend bool operator==(const AuthenticateError&, const AuthenticateError&) = default;
};
std::string to_string(const AuthenticateError& error);

struct CurateError {
    enum class Kind { NoSuchModel, OnlyOfferedModel, Policy, Unavailable };
    Kind kind = Kind::Policy;
    ModelId model;     // NoSuchModel
    std::string text;  // Policy, Unavailable

    static CurateError no_such_model(ModelId id) { return {Kind::NoSuchModel, std::move(id), {}}; }
    static CurateError only_offered_model() { return {Kind::OnlyOfferedModel, {}, {}}; }
    static CurateError policy(std::string text) { return {Kind::Policy, {}, std::move(text)}; }
    // The installed models could not be listed, so no change is judged on a guess.
    static CurateError unavailable(std::string text) {
        return {Kind::Unavailable, {}, std::move(text)};
    }
    friend bool operator==(const CurateError&, const CurateError&) = default;
};
std::string to_string(const CurateError& error);

inline constexpr std::size_t kPasswordMinChars = 12;
inline constexpr std::size_t kPasswordMaxBytes = 256;

// Nothing when the administrator password may be used, else the Unusable error to answer with.
std::optional<AdminPasswordError> check_password_rules(std::string_view password);

// Unicode scalar values in a valid UTF-8 text (every byte that starts a character).
std::size_t count_scalar_values(std::string_view text);

}  // namespace velmarin::domain

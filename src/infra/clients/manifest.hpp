#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/client_updates.hpp"
#include "domain/identity.hpp"

namespace velmarin::infra {

// Where the maker's object store keeps the installers; a release's address is this, the version
// and the file name.
inline constexpr std::string_view kInstallersBase = "https://downloads.velmarin.invalid/clients";
// The most of a manifest that is ever read; anything longer is not a manifest.
inline constexpr std::size_t kLargestManifest = 64 * 1024;
// The protocol major of the velmarin.v1 contract this build speaks.
inline constexpr std::uint32_t kProtocolMajor = 1;

// Why a manifest is not taken.
struct ManifestError {
    enum class Kind { NotSigned, WrongPlatform, ProtocolMismatch, Malformed };
    Kind kind = Kind::NotSigned;
    std::string platform;                 // WrongPlatform: the manifest's text
    std::uint32_t manifest_protocol = 0;  // ProtocolMismatch
    std::uint32_t server_protocol = 0;    // ProtocolMismatch
    std::string reason;                   // Malformed

    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};
std::string to_string(const ManifestError& error);

// "velmarin-<platform>-thin.jwt".
std::string manifest_file_name(domain::Platform platform);

// The name an installer may be stored and handed out under: it starts "velmarin-", is no
// manifest or partial download, names no other directory, and holds no control character or
// quote that could cut a path short or break a download header.
bool is_installer_name(std::string_view name);

// The release key from its 64 hexadecimal characters; empty (and the error logged) when the text
// is not a key, so that no manifest verifies.
std::vector<std::uint8_t> release_key(std::string_view hex);

// Checks a signed release manifest (a compact JWS signed with Ed25519 by the release key) for
// `platform`, in a fixed order whose first failure is the answer. Nothing of its JSON is read
// before the signature holds. Pure: no input or output.
std::expected<app::ClientRelease, ManifestError> verify_client_manifest(
    std::string_view token, std::span<const std::uint8_t> key, domain::Platform platform,
    std::uint32_t server_protocol, std::string_view installers_base = kInstallersBase);

}  // namespace velmarin::infra

/*
 * Turns a three-part signed token into an `app::ClientRelease`, or into a `ManifestError` saying
 * why it was refused. The Ed25519 signature is checked over the token's text first, and only then
 * are the header and claims decoded, parsed strictly and compared with the platform and protocol
 * asked for. Failures up to and including a missing claim give `NotSigned`; the more telling kinds
 * appear only for claims whose signature held. The functions share no state, and the key is passed
 * in by the caller, normally as `release_key` returns it.
 */
#include "infra/clients/manifest.hpp"

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"
#include "domain/version.hpp"
#include "infra/identity/tokens.hpp"

namespace velmarin::infra {

namespace {

using Json = nlohmann::json;

// Inclusive: 32 nested objects or arrays pass, the 33rd is refused.
constexpr int kDeepestJson = 32;

ManifestError not_signed() {
    return ManifestError{.kind = ManifestError::Kind::NotSigned};
}

// For claims that are signed and present but hold an unusable value; `to_string` appends the
// reason to its message.
ManifestError malformed(std::string reason) {
    return ManifestError{.kind = ManifestError::Kind::Malformed, .reason = std::move(reason)};
}

// Whether the JSON text nests deeper than we read; scanned before any parser sees it.
bool nests_too_deep(std::string_view text) {
    // Brackets are counted, not matched, so stray closers can take this below zero; such text is
    // left for the parser to refuse.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so the quote in `\"` does not end the string
                // and braces after it stay uncounted.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kDeepestJson) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// The JSON text as a value, refusing a member given twice (the library would keep the last).
std::optional<Json> parse_strict(std::string_view text) {
    if (nests_too_deep(text)) {
        return std::nullopt;
    }
    // One set of names per open object, innermost last. `{"a":{"a":1}}` passes because the two
    // names sit in different sets, while `{"a":1,"a":2}` sets `repeated`.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) {
                    keys.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            default:
                break;
        }
        // Returning false would drop the element from the parsed value.
        return true;
    };
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value, tested
    // next.
    Json value = Json::parse(text, watch, false);
    if (value.is_discarded() || repeated) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// `largest` is inclusive. The library marks only non-negative integers as unsigned, so -1, 1.0 and
// "1" are refused just like a missing member.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* name,
                                             std::uint64_t largest) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto value = found->get<std::uint64_t>();
    return value <= largest ? std::optional(value) : std::nullopt;
}

bool signature_holds(std::string_view signed_part, std::string_view signature,
                     std::span<const std::uint8_t> key) {
    // An empty key, which is what `release_key` returns on failure, ends here, so no signature
    // holds under it.
    if (key.size() != 32 || signature.size() != 64) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null type here.
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // A mismatch gives 0 and other errors may give negative values, so only exactly 1 counts as
    // success.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

bool is_lower_hex(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string to_string(const ManifestError& error) {
    switch (error.kind) {
        case ManifestError::Kind::NotSigned:
            return "the manifest is not signed by the release key";
        case ManifestError::Kind::WrongPlatform:
            return "the manifest is for " + error.platform + ", not for this platform";
        case ManifestError::Kind::ProtocolMismatch:
            return "the client speaks protocol " + std::to_string(error.manifest_protocol) +
                   ", this server speaks " + std::to_string(error.server_protocol);
        case ManifestError::Kind::Malformed:
            return "the manifest is malformed: " + error.reason;
    }
    // Reached only if `kind` holds none of the values listed above.
    return "the manifest is not signed by the release key";
}

// The `.jwt` ending is one `is_installer_name` refuses, so a signed `file_name` can never equal a
// manifest's name.
std::string manifest_file_name(domain::Platform platform) {
    return "velmarin-" + std::string(domain::to_string(platform)) + "-thin.jwt";
}

// Accepts a bare file name only: separators, "..", quotes and control characters are refused,
// since the name becomes the last part of the download URL.
bool is_installer_name(std::string_view name) {
    if (name.size() < 9 || !name.starts_with("velmarin-") || name.ends_with(".jwt") ||
        name.ends_with(".part") || name.find("..") != std::string_view::npos) {
        return false;
    }
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fall under
    // the `< 0x20` test.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c == '"' || c == '\'' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Gives either exactly 32 bytes, from 64 hexadecimal characters, or an empty vector. Failure is
// logged rather than returned as an error, and every manifest checked with the empty key is then
// `NotSigned`.
std::vector<std::uint8_t> release_key(std::string_view hex) {
    std::vector<std::uint8_t> key =
        domain::bytes_from_hex(hex).value_or(std::vector<std::uint8_t>{});
    if (key.size() != 32) {
        domain::log::error("velmarin_infra::clients",
                           "the client release key compiled into this build is not a key; no "
                           "client will be offered");
        key.clear();
    }
    return key;
}

std::expected<app::ClientRelease, ManifestError> verify_client_manifest(
    std::string_view token, std::span<const std::uint8_t> key, domain::Platform platform,
    std::uint32_t server_protocol, std::string_view installers_base) {
    // Without this, a newline at the end of a manifest would be taken as part of the signature.
    token = domain::trim_white_space(token);
    if (token.size() > kLargestManifest) {
        return std::unexpected(not_signed());
    }
    // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the header is "a", the
    // claims "b", the signature "c", and the signed text "a.b".
    const auto first_dot = token.find('.');
    const auto second_dot =
        first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos) {
        return std::unexpected(not_signed());
    }
    // The signature covers the encoded text including its dot, so it is checked before decoding,
    // and no JSON is parsed from a token that fails.
    const auto signature = base64url_decode(token.substr(second_dot + 1));
    if (!signature || !signature_holds(token.substr(0, second_dot), *signature, key)) {
        return std::unexpected(not_signed());
    }
    const auto header_text = base64url_decode(token.substr(0, first_dot));
    const auto claims_text =
        base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!header_text || !claims_text) {
        return std::unexpected(not_signed());
    }
    const auto header = parse_strict(*header_text);
    // A missing `alg` is an empty optional, which compares unequal and is refused. The header
    // never selects the algorithm; `signature_holds` uses Ed25519 regardless.
    if (!header || !header->is_object() || text_member(*header, "alg") != "EdDSA") {
        return std::unexpected(not_signed());
    }
    const auto claims = parse_strict(*claims_text);
    if (!claims || !claims->is_object()) {
        return std::unexpected(not_signed());
    }
    const auto claimed_platform = text_member(*claims, "platform");
    const auto version = text_member(*claims, "version");
    const auto file_name = text_member(*claims, "file_name");
    const auto sha256 = text_member(*claims, "sha256");
    const auto size_bytes =
        unsigned_member(*claims, "size_bytes", std::numeric_limits<std::uint64_t>::max());
    // The 32-bit limit keeps the narrowing cast in the mismatch error below lossless; 4294967296
    // is treated as a missing claim.
    const auto protocol_major =
        unsigned_member(*claims, "protocol_major", std::numeric_limits<std::uint32_t>::max());
    const auto issued_at =
        unsigned_member(*claims, "issued_at", std::numeric_limits<std::uint64_t>::max());
    if (!claimed_platform || !version || !file_name || !sha256 || !size_bytes || !protocol_major ||
        !issued_at) {
        return std::unexpected(not_signed());
    }
    // A valid signature is not enough: a genuine manifest for another platform must not be
    // accepted for this one.
    if (*claimed_platform != domain::to_string(platform)) {
        return std::unexpected(ManifestError{.kind = ManifestError::Kind::WrongPlatform,
                                             .platform = *claimed_platform});
    }
    // Equality is required, so a newer client is refused as well as an older one.
    if (*protocol_major != server_protocol) {
        return std::unexpected(ManifestError{
            .kind = ManifestError::Kind::ProtocolMismatch,
            .manifest_protocol = static_cast<std::uint32_t>(*protocol_major),
            .server_protocol = server_protocol,
        });
    }
    // Parsed only as a check; the text itself is kept and becomes a directory in the URL.
    if (!domain::parse_version(*version)) {
        return std::unexpected(malformed("version is not x.y.z"));
    }
    if (!is_installer_name(*file_name)) {
        return std::unexpected(malformed("file_name is not an installer name"));
    }
    if (!is_lower_hex(*sha256)) {
        return std::unexpected(malformed("sha256 is not lowercase hex"));
    }
    // With base B, version 1.4.2 and file velmarin-a.bin, the single source is
    // B/1.4.2/velmarin-a.bin; the slashes are added here, so the base should not end in one.
    return app::ClientRelease{
        .version = *version,
        .file_name = *file_name,
        .sources = {std::string(installers_base) + "/" + *version + "/" + *file_name},
        .sha256 = *sha256,
        .size_bytes = *size_bytes,
        .platform = platform,
    };
}

}  // namespace velmarin::infra

/*
 * Issues and checks signed session tokens of three Base64url parts: header, claims and signature.
 * Issuing builds the claims from the clock, signs the encoded header and claims, and appends the
 * signature. Checking runs the other way: read_token splits and decodes the text and judges its
 * claims, then verify_bearer checks the signature over the very bytes that were received. in_form
 * stops after the first of these steps, so its yes is not an acceptance. The object's members are
 * set once by make and only read afterwards.
 */
#include "infra/identity/tokens.hpp"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "infra/text.hpp"

namespace velmarin::infra {

namespace {

// Kept as finished JSON text, so the first part of each issued token is the same. On reading, only
// alg is looked at; typ may be absent or different.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"ES256"})";
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kScalarBytes = 32;
// Far beyond any token this server issues; a longer text is refused before it is decoded.
constexpr std::size_t kLongestToken = 16 * 1024;

// A non-negative JSON integer (not a float, however whole).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    // The parser stores an integer written without a minus sign as unsigned, so parsed claims
    // normally leave here. The signed branch is left with texts such as -5, which is refused, and
    // -0, which gives 0. An integer too large for 64 bits is parsed as a float and gives nothing.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
    }
    return std::nullopt;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // A clock set before 1970 counts as 0; a plain cast would wrap a negative count to an enormous
    // time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// ECDSA over SHA-256, in the fixed 64-byte r || s form of ES256 (not DER).
std::expected<std::string, std::string> sign_es256(EVP_PKEY* key, std::string_view input) {
    ossl::MdCtx context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The first EVP_DigestSign has no output buffer and only reports the greatest size the
    // signature may take. The second call writes the signature and sets length to the bytes used,
    // which can be fewer because DER integers vary in size. The parse below therefore goes by
    // length, not by der.size().
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return std::unexpected(ossl::error_text("the token could not be signed"));
    }
    std::string der(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return std::unexpected(ossl::error_text("the token could not be signed"));
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ossl::EcdsaSig signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!signature) {
        return std::unexpected(ossl::error_text("the signature could not be read"));
    }
    std::string raw(kSignatureBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // Each number is padded on the left with zeros to 32 bytes, so s starts at byte 32 even when r
    // is short; an r of 31 bytes gets one leading zero. A number that does not fit makes the call
    // return -1. The get0 pointers still belong to signature and must not be freed.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, kScalarBytes) != kScalarBytes ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + kScalarBytes, kScalarBytes) !=
            kScalarBytes) {
        return std::unexpected("the signature does not fit ES256");
    }
    return raw;
}

// Rebuilds the DER form from the two 32-byte halves, because EVP_DigestVerify expects an ECDSA
// signature in DER. A malformed signature and an OpenSSL failure both come back as false, like a
// signature that does not match.
bool verify_es256(EVP_PKEY* key, std::string_view input, std::string_view raw) {
    if (raw.size() != kSignatureBytes) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    ossl::Bignum r(BN_bin2bn(bytes, kScalarBytes, nullptr));
    ossl::Bignum s(BN_bin2bn(bytes + kScalarBytes, kScalarBytes, nullptr));
    ossl::EcdsaSig signature(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. The handles let go of them after
    // this check: earlier, a failure would leak both numbers, and without the release they would
    // be freed twice.
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
        return false;
    }
    r.release();  // owned by the signature now
    s.release();
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free
    // has to follow the check below.
    const int der_length = i2d_ECDSA_SIG(signature.get(), &der);
    if (der_length <= 0) {
        return false;
    }
    ossl::MdCtx context(EVP_MD_CTX_new());
    const bool good =
        context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_length),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    OPENSSL_free(der);
    // A failed check can leave entries on this thread's error queue, and error_text would later
    // report the oldest of them as the cause of some unrelated failure.
    ERR_clear_error();
    return good;
}

// The subject of a token whose claims are `payload`, and the whole seconds since the epoch from
// which it is no longer accepted; none when it is not accepted at `now`.
std::optional<std::pair<domain::Subject, std::uint64_t>> read_claims(std::string_view payload,
                                                                     std::string_view audience,
                                                                     std::uint64_t now) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so is refused by the next test.
    const auto claims = nlohmann::json::parse(payload, nullptr, false);
    if (!claims.is_object()) {
        return std::nullopt;
    }
    const auto sub = claims.find("sub");
    const auto aud = claims.find("aud");
    const auto exp = claims.find("exp");
    const auto iat = claims.find("iat");
    if (sub == claims.end() || aud == claims.end() || exp == claims.end() || iat == claims.end() ||
        !sub->is_string() || !aud->is_string()) {
        return std::nullopt;
    }
    const auto expires = non_negative_integer(*exp);
    // iat has to be present and a non-negative integer, but its value is not compared with the
    // clock.
    if (!expires || !non_negative_integer(*iat)) {
        return std::nullopt;
    }
    // now <= exp + leeway, written so that no sum can overflow.
    const auto leeway = static_cast<std::uint64_t>(SessionTokens::kLeeway.count());
    // With now at 1000 and a leeway of 30, an exp of 970 is still taken and 969 is not. The first
    // condition keeps the subtraction from wrapping when now is below the leeway.
    if (now > leeway && *expires < now - leeway) {
        return std::nullopt;
    }
    if (aud->get_ref<const std::string&>() != audience) {
        return std::nullopt;
    }
    auto subject = domain::Subject::parse(sub->get_ref<const std::string&>());
    if (!subject) {
        return std::nullopt;
    }
    // Taken through the second exp + leeway; an end past any token this authority issues is
    // held at a year from now, so no sum overflows.
    const auto furthest = now + 366 * 24 * 3600;
    // An exp of 1900 gives 1931, the first second at which the token is refused. From 31 seconds
    // before furthest onwards, the result is furthest itself. furthest is at least 31,622,400, so
    // the subtraction cannot wrap.
    const auto end = *expires >= furthest - leeway - 1 ? furthest : *expires + leeway + 1;
    return std::pair{*std::move(subject), end};
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    return base64_encode_unpadded(bytes, kBase64Url);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return base64_decode_unpadded(text, kBase64Url);
}

SessionTokens::SessionTokens(ossl::Pkey signing, ossl::Pkey verifying, std::string audience,
                             std::shared_ptr<const app::Clock> clock, std::chrono::seconds lifetime)
    : signing_(std::move(signing)),
      verifying_(std::move(verifying)),
      audience_(std::move(audience)),
      clock_(std::move(clock)),
      lifetime_(lifetime) {}

std::expected<std::shared_ptr<SessionTokens>, std::string> SessionTokens::make(
    std::string_view signing_key_pem, std::string deployment_id,
    std::shared_ptr<const app::Clock> clock, std::chrono::seconds lifetime) {
    const std::string prefix = "the signing key is not usable: ";
    auto signing = ossl::read_private_key(signing_key_pem);
    if (!signing) {
        return std::unexpected(prefix + signing.error());
    }
    // Refused here, before any token is issued: a larger curve such as P-384 has 48-byte numbers,
    // which do not fit the 32-byte halves that sign_es256 writes.
    if (!ossl::is_p256(signing->get())) {
        return std::unexpected(prefix + "it is not an ECDSA P-256 key");
    }
    auto verifying = ossl::public_half(signing->get());
    if (!verifying) {
        return std::unexpected(prefix + verifying.error());
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SessionTokens>(
        new SessionTokens(std::move(*signing), std::move(*verifying), std::move(deployment_id),
                          std::move(clock), lifetime));
}

std::expected<app::IssuedToken, domain::TokenError> SessionTokens::issue(
    const domain::Subject& subject) {
    const std::uint64_t issued_at = unix_seconds(clock_->now());
    nlohmann::ordered_json claims;
    claims["sub"] = subject.to_text();
    claims["aud"] = audience_;
    // Issued at second 1000 with the default lifetime of 900, the token carries an exp of 1900.
    claims["exp"] = issued_at + static_cast<std::uint64_t>(lifetime_.count());
    claims["iat"] = issued_at;
    // This exact text is what gets signed, and read_token returns the same stretch as signed_part.
    // The replace handler puts a substitute character in place of invalid UTF-8, where dump would
    // otherwise throw.
    const std::string input =
        base64url_encode(kHeader) + "." +
        base64url_encode(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto signature = sign_es256(signing_.get(), input);
    if (!signature) {
        return std::unexpected(domain::TokenError::unavailable(signature.error()));
    }
    return app::IssuedToken{
        .token = input + "." + base64url_encode(*signature),
        .lifetime = lifetime_,
    };
}

std::expected<domain::Subject, domain::TokenError> SessionTokens::verify(std::string_view token) {
    auto bearer = verify_bearer(token);
    if (!bearer) {
        return std::unexpected(bearer.error());
    }
    return std::move(bearer->subject);
}

std::expected<app::TokenAuthority::Bearer, domain::TokenError> SessionTokens::verify_bearer(
    std::string_view token) {
    // The clock is read once, so the expiry test and the time left are reckoned from the same
    // instant.
    const auto now = clock_->now();
    auto read = read_token(token, now);
    // The cheaper reading comes first, so the signature is only worked out for a token whose
    // claims would pass. Both failures give the same rejection, which does not tell them apart.
    if (!read || !verify_es256(verifying_.get(), read->signed_part, read->signature)) {
        return std::unexpected(domain::TokenError::rejected());
    }
    const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(read->end));
    // For an exp of 1900 and a clock at 1930.4, end is 1931 and 0.6 seconds are left.
    return Bearer{.subject = std::move(read->subject), .left = end - now};
}

bool SessionTokens::in_form(std::string_view token) {
    return read_token(token, clock_->now()).has_value();
}

std::optional<SessionTokens::Read> SessionTokens::read_token(
    std::string_view token, std::chrono::system_clock::time_point now) const {
    if (token.size() > kLongestToken) {
        return std::nullopt;
    }
    const auto first_dot = token.find('.');
    // A missing first dot is carried over as npos. Adding 1 to npos would wrap to 0 and start the
    // search again from the beginning.
    const auto second_dot =
        first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    // Exactly two dots are allowed. Empty parts get past this test but fail later: an empty header
    // or payload is not JSON, and an empty signature is not 64 bytes.
    if (second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto header_json = base64url_decode(token.substr(0, first_dot));
    if (!header_json) {
        return std::nullopt;
    }
    const auto header = nlohmann::json::parse(*header_json, nullptr, false);
    if (!header.is_object()) {
        return std::nullopt;
    }
    const auto alg = header.find("alg");
    // The header does not choose the algorithm: verify_es256 is the only check there is, and a
    // token naming another one is refused.
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES256") {
        return std::nullopt;
    }
    auto signature = base64url_decode(token.substr(second_dot + 1));
    const auto payload = base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!signature || signature->size() != kSignatureBytes || !payload) {
        return std::nullopt;
    }
    // The claims are read before the signature is checked only to tell a token that could be
    // accepted from one that never will; nothing is taken from them until it has been.
    auto claims = read_claims(*payload, audience_, unix_seconds(now));
    if (!claims) {
        return std::nullopt;
    }
    // signed_part is a view into the caller's token, so a Read must not outlive that text; the
    // signature and the subject are its own.
    return Read{.signed_part = token.substr(0, second_dot),
                .signature = std::move(*signature),
                .subject = std::move(claims->first),
                .end = claims->second};
}

}  // namespace velmarin::infra

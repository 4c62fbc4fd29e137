#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "identity_support.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"
#include "infra/identity/tokens.hpp"

namespace velmarin::infra {
namespace {

using domain::Subject;
using domain::TokenError;
using testing::at_second;
using testing::FixedClock;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kAudience = "0badcafe";

std::string fresh_key() {
    auto key = generate_signing_key();
    EXPECT_TRUE(key) << key.error();
    return key.value_or("");
}

// An independent signer over OpenSSL's own calls, for tokens this server would never issue.
std::string sign(const std::string& key_pem, std::string_view header, std::string_view claims,
                 bool der_signature = false) {
    auto key = ossl::read_private_key(key_pem);
    const std::string input = base64url_encode(header) + "." + base64url_encode(claims);
    ossl::MdCtx context(EVP_MD_CTX_new());
    std::size_t length = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get());
    EVP_DigestSign(context.get(), nullptr, &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string der(length, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    der.resize(length);
    if (der_signature) {
        return input + "." + base64url_encode(der);
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ossl::EcdsaSig signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), reinterpret_cast<unsigned char*>(&raw[0]), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), reinterpret_cast<unsigned char*>(&raw[32]), 32);
    return input + "." + base64url_encode(raw);
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"ES256"})";

std::string claims(std::string_view exp, std::string_view aud = "\"0badcafe\"",
                   std::string_view sub = "\"device:abc\"") {
    return std::string(R"({"sub":)") + std::string(sub) + R"(,"aud":)" + std::string(aud) +
           R"(,"exp":)" + std::string(exp) + R"(,"iat":)" + std::to_string(kNow) + "}";
}

class SessionTokensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_shared<FixedClock>(at_second(kNow));
        key_ = fresh_key();
        auto made = SessionTokens::make(key_, std::string(kAudience), clock_);
        ASSERT_TRUE(made) << made.error();
        tokens_ = *made;
    }

    std::shared_ptr<FixedClock> clock_;
    std::string key_;
    std::shared_ptr<SessionTokens> tokens_;
};

TEST_F(SessionTokensTest, ATokenCarriesItsClaimsInOrderAndLastsFifteenMinutesAndThirtySeconds) {
    const auto subject = Subject::device(domain::DeviceId("d-1"));
    auto issued = tokens_->issue(subject);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->lifetime, std::chrono::seconds(900));

    const std::string& token = issued->token;
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    EXPECT_EQ(base64url_decode(token.substr(0, first)), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(base64url_decode(token.substr(first + 1, second - first - 1)),
              R"({"sub":"device:d-1","aud":"0badcafe","exp":1800000900,"iat":1800000000})");
    EXPECT_EQ(base64url_decode(token.substr(second + 1))->size(), 64u);
    EXPECT_EQ(token.find('='), std::string::npos);

    clock_->set(at_second(kNow + 930));
    EXPECT_EQ(tokens_->verify(token), subject);
    clock_->set(at_second(kNow + 931));
    EXPECT_EQ(tokens_->verify(token), std::unexpected(TokenError::rejected()));
}

TEST_F(SessionTokensTest, EverySubjectKindReadsBack) {
    for (const auto& subject : {Subject::device(domain::DeviceId("x")), Subject::owner(),
                                Subject::peer(domain::PeerId("p"))}) {
        auto issued = tokens_->issue(subject);
        ASSERT_TRUE(issued);
        EXPECT_EQ(tokens_->verify(issued->token), subject);
    }
}

TEST_F(SessionTokensTest, RefusesEveryTokenItShouldNot) {
    const auto good = tokens_->issue(Subject::device(domain::DeviceId("abc")))->token;
    const auto other_key = fresh_key();
    const auto exp = std::to_string(kNow + 900);
    const auto tamper = [&](std::size_t at) {
        std::string t = good;
        t[at] = t[at] == 'A' ? 'B' : 'A';
        return t;
    };
    const auto first_dot = good.find('.');
    const auto second_dot = good.rfind('.');
    const std::string refused[] = {
        "",
        ".",
        "..",
        "...",
        good + ".",
        "." + good,
        good.substr(0, second_dot),
        good + "=",
        good.substr(0, first_dot) + "=" + good.substr(first_dot),
        tamper(first_dot + 3),    // the payload
        tamper(second_dot + 3),   // the signature
        tamper(good.size() - 1),  // the signature's last character (its unused bits too)
        std::string(20000, 'A') + "." + std::string(20000, 'A') + "." + std::string(20000, 'A'),
        std::string(good).insert(first_dot + 1, "!"),
        std::string(good).insert(first_dot + 1, " "),
        sign(key_, R"({"typ":"JWT","alg":"none"})", claims(exp)),
        base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims(exp)) + ".",
        sign(key_, R"({"typ":"JWT","alg":"HS256"})", claims(exp)),
        sign(key_, R"({"typ":"JWT"})", claims(exp)),
        sign(key_, R"({"alg":["ES256"]})", claims(exp)),
        sign(key_, "not json", claims(exp)),
        sign(key_, R"(["ES256"])", claims(exp)),
        sign(key_, kHeader, claims(exp), /*der_signature=*/true),
        sign(other_key, kHeader, claims(exp)),
        sign(key_, kHeader, claims(exp, "\"another\"")),
        sign(key_, kHeader, claims(exp, "[\"0badcafe\"]")),
        sign(key_, kHeader, claims(exp, "\"0BADCAFE\"")),
        sign(key_, kHeader, claims(exp, "\"0badcafe\"", "\"device:\"")),
        sign(key_, kHeader, claims(exp, "\"0badcafe\"", "\"someone:abc\"")),
        sign(key_, kHeader, claims(exp, "\"0badcafe\"", "42")),
        sign(key_, kHeader, claims(std::to_string(kNow - 31))),
        sign(key_, kHeader, claims(exp + ".5")),
        sign(key_, kHeader, claims(exp + ".0")),
        sign(key_, kHeader, claims("-1")),
        sign(key_, kHeader, claims("\"" + exp + "\"")),
        sign(key_, kHeader, claims("1e30")),
        sign(key_, kHeader, claims("18446744073709551616")),
        sign(key_, kHeader, claims("-9223372036854775808")),
        sign(key_, kHeader, R"({"sub":"device:abc","aud":"0badcafe","exp":)" + exp + "}"),
        sign(key_, kHeader,
             R"({"sub":"device:abc","aud":"0badcafe","exp":)" + exp + R"(,"iat":-5})"),
        sign(key_, kHeader, R"({"aud":"0badcafe","exp":)" + exp + R"(,"iat":1})"),
        sign(key_, kHeader, "{\"sub\":\"device:abc\""),
        sign(key_, kHeader, "[]"),
        sign(key_, kHeader, ""),
    };
    for (const auto& token : refused) {
        EXPECT_EQ(tokens_->verify(token), std::unexpected(TokenError::rejected()))
            << token.substr(0, 300);
    }
}

TEST_F(SessionTokensTest, AcceptsWhatTheClaimsRulesAllow) {
    const auto device = Subject::device(domain::DeviceId("abc"));
    const std::string accepted[] = {
        sign(key_, kHeader, claims(std::to_string(kNow - 30))),
        sign(key_, R"({"alg":"ES256"})", claims(std::to_string(kNow))),
        sign(key_, kHeader, claims("18446744073709551615")),
        sign(key_, kHeader,
             R"({"iat":0,"extra":[1,2],"exp":)" + std::to_string(kNow) +
                 R"(,"aud":"0badcafe","sub":"device:abc"})"),
    };
    for (const auto& token : accepted) {
        EXPECT_EQ(tokens_->verify(token), device) << token;
    }
}

// The gate turns away a token out of form without a check: in form is everything but the
// signature, so no token this authority would accept is ever out of form.
TEST_F(SessionTokensTest, ATokenInFormIsGoodInAllButItsSignature) {
    const auto good = tokens_->issue(Subject::device(domain::DeviceId("abc")))->token;
    const auto exp = std::to_string(kNow + 900);
    const auto second_dot = good.rfind('.');
    std::string bad_signature = good;
    bad_signature[second_dot + 3] = bad_signature[second_dot + 3] == 'A' ? 'B' : 'A';
    for (const auto& token : {good, bad_signature, sign(fresh_key(), kHeader, claims(exp)),
                              sign(key_, kHeader, claims(std::to_string(kNow - 30)))}) {
        EXPECT_TRUE(tokens_->in_form(token)) << token;
    }
    const std::string out_of_form[] = {
        "",
        "3f9a0c4e7b12d8e5a6c3b0f19e2d4c7a3f9a0c4e7b12d8e5a6c3b0f19e2d4c7a",
        good + ".",
        base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims(exp)) + ".",
        sign(key_, kHeader, claims(exp, "\"another\"")),
        sign(key_, kHeader, claims(std::to_string(kNow - 31))),
        sign(key_, kHeader, claims(exp, "\"0badcafe\"", "\"someone:abc\"")),
        sign(key_, kHeader, claims(exp), /*der_signature=*/true),
    };
    for (const auto& token : out_of_form) {
        EXPECT_FALSE(tokens_->in_form(token)) << token;
    }
    // Accepted until the end of the second the expiry and the leeway name.
    const auto bearer = tokens_->verify_bearer(good);
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->left, std::chrono::seconds(931));
}

TEST(SessionTokens, AKeyThatIsNotAP256PrivateKeyIsNotUsable) {
    ossl::Pkey rsa(EVP_RSA_gen(2048));
    const auto rsa_pem = ossl::private_key_pem(rsa.get());
    ASSERT_TRUE(rsa_pem);
    for (const std::string& text : {std::string(), std::string("-----BEGIN PRIVATE KEY-----\n"),
                                    std::string("not a key"), *rsa_pem}) {
        auto made = SessionTokens::make(text, "id");
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with("the signing key is not usable: ")) << made.error();
    }
}

class SessionTokensAgainstPyJwt : public SessionTokensTest {
  protected:
    void SetUp() override {
        SessionTokensTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("tokens-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "key.pem") << key_;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(SessionTokensAgainstPyJwt, ItsTokensVerifyThereAndTheirsVerifyHere) {
    // Tokens for the real clock, since PyJWT checks exp against it.
    auto made = SessionTokens::make(key_, std::string(kAudience));
    ASSERT_TRUE(made);
    auto tokens = *made;
    auto issued = tokens->issue(Subject::device(domain::DeviceId("dev-7")));
    ASSERT_TRUE(issued);

    const auto result = testing::run_python(
        "import jwt, json, time\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "key = serialization.load_pem_private_key(open('" +
            (dir_ / "key.pem").string() +
            "','rb').read(), None)\n"
            "pub = key.public_key()\n"
            "claims = jwt.decode('" +
            issued->token +
            "', pub, algorithms=['ES256'], audience='0badcafe')\n"
            "print(json.dumps(claims))\n"
            "now = int(time.time())\n"
            "print(jwt.encode({'sub': 'device:theirs', 'aud': '0badcafe', 'exp': now + 900,"
            " 'iat': now}, key, algorithm='ES256'))\n",
        dir_);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto newline = result.output.find('\n');
    EXPECT_TRUE(result.output.starts_with(R"({"sub": "device:dev-7", "aud": "0badcafe", "exp": )"))
        << result.output;
    std::string theirs = result.output.substr(newline + 1);
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) {
        theirs.pop_back();
    }
    EXPECT_EQ(tokens->verify(theirs), Subject::device(domain::DeviceId("theirs")));
}

}  // namespace
}  // namespace velmarin::infra

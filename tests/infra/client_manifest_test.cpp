#include "infra/clients/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "release_signer.hpp"

namespace velmarin::infra {
namespace {

using Kind = ManifestError::Kind;

// A signing key made for the run; no private key is kept anywhere.
using Signer = testing::ReleaseSigner;

const std::string kHeader = R"({"alg":"EdDSA","typ":"JWT"})";
const std::string kSha(64, 'a');

nlohmann::json claims() {
    return {{"platform", "windows"},  {"version", "1.9.0"}, {"file_name", "velmarin-setup.exe"},
            {"sha256", kSha},         {"size_bytes", 1234}, {"protocol_major", 1},
            {"issued_at", 1700000000}};
}

class Manifest : public ::testing::Test {
  protected:
    std::expected<app::ClientRelease, ManifestError> verify(
        const std::string& token, domain::Platform platform = domain::Platform::Windows) {
        return verify_client_manifest(token, signer.public_key(), platform, 1, "https://base");
    }
    std::expected<app::ClientRelease, ManifestError> verify_claims(const nlohmann::json& c) {
        return verify(signer.sign(kHeader, c.dump()));
    }
    Signer signer;
};

TEST_F(Manifest, ASignedManifestBecomesARelease) {
    for (std::string around : {"", "\n", "  "}) {
        auto release = verify(around + signer.sign(kHeader, claims().dump()) + around);
        ASSERT_TRUE(release) << to_string(release.error());
        EXPECT_EQ(release->version, "1.9.0");
        EXPECT_EQ(release->file_name, "velmarin-setup.exe");
        EXPECT_EQ(release->sources,
                  std::vector<std::string>{"https://base/1.9.0/velmarin-setup.exe"});
        EXPECT_EQ(release->size_bytes, 1234u);
        EXPECT_EQ(release->platform, domain::Platform::Windows);
    }
    auto extra = claims();
    extra["note"] = "a build note";
    extra["exp"] = 1;
    EXPECT_TRUE(verify_claims(extra));
}

TEST_F(Manifest, ChecksComeInTheirOrderAndTheFirstFailureIsTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::optional<ManifestError> expected;
    };
    const std::vector<Case> cases = {
        {"no issued_at", [](auto& c) { c.erase("issued_at"); },
         ManifestError{.kind = Kind::NotSigned}},
        {"size as text", [](auto& c) { c["size_bytes"] = "1234"; },
         ManifestError{.kind = Kind::NotSigned}},
        {"negative size", [](auto& c) { c["size_bytes"] = -1; },
         ManifestError{.kind = Kind::NotSigned}},
        {"fractional size", [](auto& c) { c["size_bytes"] = 1.5; },
         ManifestError{.kind = Kind::NotSigned}},
        {"protocol past 32 bits", [](auto& c) { c["protocol_major"] = 4294967296ULL; },
         ManifestError{.kind = Kind::NotSigned}},
        {"version as number", [](auto& c) { c["version"] = 1; },
         ManifestError{.kind = Kind::NotSigned}},
        {"macos", [](auto& c) { c["platform"] = "macos"; },
         ManifestError{.kind = Kind::WrongPlatform, .platform = "macos"}},
        {"capital W", [](auto& c) { c["platform"] = "Windows"; },
         ManifestError{.kind = Kind::WrongPlatform, .platform = "Windows"}},
        {"wrong platform first",
         [](auto& c) {
             c["platform"] = "macos";
             c["sha256"] = "x";
         },
         ManifestError{.kind = Kind::WrongPlatform, .platform = "macos"}},
        {"protocol 2", [](auto& c) { c["protocol_major"] = 2; },
         ManifestError{
             .kind = Kind::ProtocolMismatch, .manifest_protocol = 2, .server_protocol = 1}},
        {"version", [](auto& c) { c["version"] = "1.9"; },
         ManifestError{.kind = Kind::Malformed, .reason = "version is not x.y.z"}},
        {"bare prefix is a name", [](auto& c) { c["file_name"] = "velmarin-"; }, std::nullopt},
        {"no hyphen", [](auto& c) { c["file_name"] = "velmarin"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"capital V", [](auto& c) { c["file_name"] = "Velmarin-setup.exe"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"manifest suffix", [](auto& c) { c["file_name"] = "velmarin-x.jwt"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"partial suffix", [](auto& c) { c["file_name"] = "velmarin-x.part"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"dots", [](auto& c) { c["file_name"] = "velmarin-..x"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"slash", [](auto& c) { c["file_name"] = "velmarin-a/b"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"backslash", [](auto& c) { c["file_name"] = "velmarin-a\\b"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"NUL", [](auto& c) { c["file_name"] = std::string("velmarin-a\0.exe", 15); },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"quote", [](auto& c) { c["file_name"] = "velmarin-\"a.exe"; },
         ManifestError{.kind = Kind::Malformed, .reason = "file_name is not an installer name"}},
        {"upper-case hex", [](auto& c) { c["sha256"] = std::string(64, 'A'); },
         ManifestError{.kind = Kind::Malformed, .reason = "sha256 is not lowercase hex"}},
        {"63 hex", [](auto& c) { c["sha256"] = std::string(63, 'a'); },
         ManifestError{.kind = Kind::Malformed, .reason = "sha256 is not lowercase hex"}},
        {"65 hex", [](auto& c) { c["sha256"] = std::string(65, 'a'); },
         ManifestError{.kind = Kind::Malformed, .reason = "sha256 is not lowercase hex"}},
    };
    for (const auto& c : cases) {
        auto changed = claims();
        c.change(changed);
        auto result = verify_claims(changed);
        if (!c.expected) {
            EXPECT_TRUE(result) << c.name;
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), *c.expected) << c.name << ": " << to_string(result.error());
    }
}

TEST_F(Manifest, AnythingThatIsNotSignedByTheKeyIsRefusedAlike) {
    const auto good = signer.sign(kHeader, claims().dump());
    Signer other;
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::vector<std::pair<const char*, std::string>> tokens = {
        {"empty", ""},
        {"garbage", "not a token"},
        {"two parts", good.substr(0, good.rfind('.'))},
        {"four parts", good + ".x"},
        {"padded signature", good + "=="},
        {"another key", other.sign(kHeader, claims().dump())},
        {"another algorithm", signer.sign(R"({"alg":"HS256"})", claims().dump())},
        {"header not JSON", signer.sign("{", claims().dump())},
        {"claims not JSON", signer.sign(kHeader, "{")},
        {"claims an array", signer.sign(kHeader, "[]")},
        {"a member twice", signer.sign(kHeader, R"({"platform":"windows","platform":"macos",)"
                                                R"("version":"1.9.0","file_name":"velmarin-a",)"
                                                R"("sha256":")" +
                                                    kSha +
                                                    R"(","size_bytes":1,"protocol_major":1,)"
                                                    R"("issued_at":1})")},
        {"deep nesting", signer.sign(kHeader, deep)},
        {"huge", std::string(70'000, 'a')},
        {"tampered",
         [&] {
             auto t = good;
             t[t.find('.') + 3] ^= 1;
             return t;
         }()},
    };
    for (const auto& [name, token] : tokens) {
        auto result = verify(token);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind, Kind::NotSigned) << name;
        EXPECT_EQ(to_string(result.error()), "the manifest is not signed by the release key");
    }
    EXPECT_FALSE(verify_client_manifest(good, {}, domain::Platform::Windows, 1));
}

TEST(ReleaseKey, OnlyThirtyTwoBytesOfHexAreAKey) {
    EXPECT_EQ(release_key(std::string(64, 'A')).size(), 32u);
    EXPECT_TRUE(release_key(std::string(63, 'a')).empty());
    EXPECT_TRUE(release_key(std::string(64, 'g')).empty());
    EXPECT_TRUE(release_key("").empty());
}

TEST(ManifestError, TextsSayWhatWasWrong) {
    EXPECT_EQ(to_string(ManifestError{.kind = Kind::WrongPlatform, .platform = "macos"}),
              "the manifest is for macos, not for this platform");
    EXPECT_EQ(to_string(ManifestError{
                  .kind = Kind::ProtocolMismatch, .manifest_protocol = 2, .server_protocol = 1}),
              "the client speaks protocol 2, this server speaks 1");
    EXPECT_EQ(to_string(ManifestError{.kind = Kind::Malformed, .reason = "version is not x.y.z"}),
              "the manifest is malformed: version is not x.y.z");
    EXPECT_EQ(manifest_file_name(domain::Platform::Macos), "velmarin-macos-thin.jwt");
}

}  // namespace
}  // namespace velmarin::infra

/*
 * Checks where the server's TLS certificate and key come from and under which names it is known.
 * server_names uses the advertised names, or else builds a list around machine_name. tls_identity
 * issues a new pair under the deployment's authority, or reads the two files the arguments name,
 * and tls_context then loads the pair and refuses one it can't use. Failures in these last two
 * steps reach the caller as a StartupError.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"
#include "server/error_chain.hpp"
#include "server/tls_identity.hpp"

namespace velmarin::server {
namespace {

// Sets (or unsets, with nullopt) an environment variable for the length of a test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before setenv or unsetenv runs, since either may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset is unset again, not left empty. Guards on the same variable may be
    // nested, because they are destroyed in reverse order and the outermost puts back the first
    // value.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MachineName, TakesTheFirstNonEmptySourceStripped) {
    struct Case {
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        std::string name;
    };
    // A value is stripped before it is judged empty, so " \t\n" passes the choice on to HOSTNAME
    // just as "" does. "localhost" is accepted like any other name.
    const Case cases[] = {
        {.computername = "WS-1", .hostname = "pc7", .name = "WS-1"},
        {.computername = "", .hostname = "pc7", .name = "pc7"},
        {.computername = " \t\n", .hostname = "pc7", .name = "pc7"},
        {.computername = std::nullopt, .hostname = "  surgery-2\n", .name = "surgery-2"},
        {.computername = std::nullopt, .hostname = "localhost", .name = "localhost"},
    };
    for (const auto& c : cases) {
        ScopedEnv computername("COMPUTERNAME", c.computername);
        ScopedEnv hostname("HOSTNAME", c.hostname);
        EXPECT_EQ(machine_name(), c.name);
    }
}

// With both variables unset the name has to come from elsewhere, so the test can't know its value
// and checks only that it is non-empty and free of whitespace.
TEST(MachineName, WithoutTheVariablesTheMachineStillHasAName) {
    ScopedEnv computername("COMPUTERNAME", std::nullopt);
    ScopedEnv hostname("HOSTNAME", std::nullopt);
    auto name = machine_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(name->find_first_of(" \t\n"), std::string::npos);
}

TEST(ServerNames, AdvertisedNamesReplaceTheDefaultsUnchanged) {
    EXPECT_EQ(server_names({"server-a", "10.0.0.5"}),
              (std::vector<std::string>{"server-a", "10.0.0.5"}));
    // Given names are neither stripped nor rid of duplicates.
    EXPECT_EQ(server_names({" x ", " x "}), (std::vector<std::string>{" x ", " x "}));

    ScopedEnv computername("COMPUTERNAME", std::nullopt);
    ScopedEnv hostname("HOSTNAME", "  surgery-2\n");
    EXPECT_EQ(server_names({}), (std::vector<std::string>{"surgery-2", "localhost", "127.0.0.1"}));
    // This second guard saves "  surgery-2\n" as the old value. It is destroyed before the first
    // one, which then restores what the test process started with.
    ScopedEnv localhost("HOSTNAME", "localhost");
    // The machine's name is put in front without a check for duplicates, so "localhost" stands
    // twice.
    EXPECT_EQ(server_names({}), (std::vector<std::string>{"localhost", "localhost", "127.0.0.1"}));
}

class TlsIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // processes out of each other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("tls-identity-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        auto ca_key = infra::ossl::generate_p256_key();
        // Certificate times have no fractions of a second, so the clock is rounded down first.
        auto certificate = infra::make_authority_certificate(
            ca_key->get(),
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        deployment_.emplace("0a1b2c3d", infra::EnrolmentSecret{}, *infra::generate_signing_key(),
                            *certificate, *infra::ossl::private_key_pem(ca_key->get()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode keeps the bytes on disk equal to the text, which the comparisons with the issued
    // pair rely on. The stream is a temporary, so the file is flushed and closed before the path
    // is returned.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }

    static std::string chain_text(const std::exception& error) { return format_error_chain(error); }

    std::filesystem::path dir_;
    std::optional<infra::Deployment> deployment_;
};

TEST_F(TlsIdentityTest, AnIssuedPairIsUsableAndNamesTheAdvertisedNames) {
    Args args;
    args.advertise = {"server-a", "10.0.0.5"};
    auto identity = tls_identity(args, *deployment_);
    // The authority's certificate closes the chain, after the server's own.
    EXPECT_TRUE(identity.certificate_chain.ends_with(deployment_->ca_certificate()));
    EXPECT_NE(tls_context(identity), nullptr);
    // A new key at every start.
    EXPECT_NE(tls_identity(args, *deployment_).private_key, identity.private_key);
}

TEST_F(TlsIdentityTest, ThePracticesOwnPairIsReadAsItStands) {
    auto issued = infra::issue_server_certificate(*deployment_, {"praxis"});
    Args args;
    args.tls_cert = write("cert.pem", issued->chain_pem);
    args.tls_key = write("key.pem", issued->key_pem);
    auto identity = tls_identity(args, *deployment_);
    EXPECT_EQ(identity.certificate_chain, issued->chain_pem);
    EXPECT_EQ(identity.private_key.expose(), issued->key_pem);
    EXPECT_NE(tls_context(identity), nullptr);
}

TEST_F(TlsIdentityTest, AnUnreadableFileEndsStartUpNamingIt) {
    auto issued = infra::issue_server_certificate(*deployment_, {"praxis"});
    const auto cert = write("cert.pem", issued->chain_pem);
    const auto key = write("key.pem", issued->key_pem);
    // 0xE9 starts a three-byte sequence in UTF-8, and here the file ends right after it, so the
    // file exists and opens but isn't valid text.
    const auto not_utf8 = write("latin1.pem", "caf\xe9");
    const auto missing = dir_ / "missing.pem";
    struct Case {
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string context;
    };
    // Each case pairs one bad file with a good one, so the path in the message can only come from
    // the bad one.
    const Case cases[] = {
        {.cert = missing, .key = key, .context = "read " + missing.string()},
        {.cert = cert, .key = missing, .context = "read " + missing.string()},
        {.cert = not_utf8, .key = key, .context = "read " + not_utf8.string()},
    };
    for (const auto& c : cases) {
        Args args;
        args.tls_cert = c.cert;
        args.tls_key = c.key;
        try {
            tls_identity(args, *deployment_);
            ADD_FAILURE() << "no error for " << c.context;
        } catch (const StartupError& error) {
            EXPECT_EQ(std::string(error.what()), c.context);
            // what() holds only the outer message; the reason is nested in the exception and shows
            // up when the chain is formatted.
            EXPECT_NE(chain_text(error).find("Caused by"), std::string::npos);
        }
    }
}

TEST_F(TlsIdentityTest, APairTheTlsLayerCannotUseIsRefusedBeforeServing) {
    auto issued = infra::issue_server_certificate(*deployment_, {"praxis"});
    // A second pair for the same name: its key is sound but doesn't belong to the first pair's
    // certificate.
    auto other = infra::issue_server_certificate(*deployment_, {"praxis"});
    // In turn: a chain that isn't PEM, an empty chain, a key that isn't one, the key of the other
    // pair, and a good chain followed by a broken certificate. The last shows that the chain is
    // read to its end, not just up to the first certificate that works.
    const ServerIdentity unusable[] = {
        {.certificate_chain = "no certificate here",
         .private_key = domain::Sensitive(issued->key_pem)},
        {.certificate_chain = "", .private_key = domain::Sensitive(issued->key_pem)},
        {.certificate_chain = issued->chain_pem, .private_key = domain::Sensitive("no key")},
        {.certificate_chain = issued->chain_pem, .private_key = domain::Sensitive(other->key_pem)},
        {.certificate_chain = issued->chain_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                  "-----END CERTIFICATE-----\n",
         .private_key = domain::Sensitive(issued->key_pem)},
    };
    for (const auto& identity : unusable) {
        try {
            tls_context(identity);
            ADD_FAILURE() << "accepted " << identity.certificate_chain.substr(0, 40);
        } catch (const StartupError& error) {
            EXPECT_EQ(std::string(error.what()), "the certificate could not be used");
        }
    }
}

}  // namespace
}  // namespace velmarin::server

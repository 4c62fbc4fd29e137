/*
 * Runs a real server process and checks its TLS behaviour from outside: the certificates it
 * presents, the session tokens it takes, what survives a restart, and how it treats a certificate
 * pair given to it. Most tests go through the fixture, which starts and stops the server and hands
 * out its port, log text and deployment identity; the last one forks the server itself to give it
 * a terminal. Certificates flow from an openssl handshake as PEM text into exact comparisons or
 * into the name reader. Tests that need a pair signed by the deployment's authority first start a
 * server, take the identity from it, stop it, and start again with the new files.
 */
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "grpc/health/v1/health.grpc.pb.h"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

// POSIX leaves the declaration of this to the program. The terminal test copies from it when it
// builds the child's environment by hand.
extern char** environ;

namespace velmarin::e2e {
namespace {

using ::testing::HasSubstr;

// The subjectAltName entries of a PEM certificate as text: "DNS:x", "IP:1.2.3.4".
std::vector<std::string> alt_names(const std::string& pem) {
    std::vector<std::string> names;
    // A memory BIO of this kind reads the string in place without copying it, so the text has to
    // outlive the BIO. The parsed certificate holds its own data, which is why the BIO can go
    // straight after parsing.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Text that does not parse gives an empty list, so a caller's comparison with expected names
    // fails instead of the test crashing.
    if (certificate == nullptr) {
        return names;
    }
    // The decoded list belongs to the caller and is freed below. It is null when the certificate
    // has no such extension; the loop then does nothing and freeing null is harmless.
    auto* list = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
        if (name->type == GEN_DNS) {
            // The length is passed explicitly because the name is counted data, not text that ends
            // at its first zero byte.
            names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                     ASN1_STRING_get0_data(name->d.dNSName)),
                                                 ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const auto* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            std::string text = "IP:";
            if (ASN1_STRING_length(name->d.iPAddress) == 4) {
                text += std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                        std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
            } else {
                text += "v6";
            }
            names.push_back(text);
        }
    }
    GENERAL_NAMES_free(list);
    X509_free(certificate);
    return names;
}

// The PEM blocks a TLS handshake presented, in order.
std::vector<std::string> presented_chain(int port) {
    // With -showcerts the client prints the chain the server sent and not just the leaf. Empty
    // standard input makes it leave after the handshake instead of waiting for something to send,
    // and h2 is the protocol gRPC runs over.
    const auto run = run_command("openssl s_client -alpn h2 -showcerts -connect 127.0.0.1:" +
                                 std::to_string(port) + " </dev/null");
    std::vector<std::string> blocks;
    std::size_t at = 0;
    while ((at = run.output.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        const auto end = run.output.find("-----END CERTIFICATE-----", at);
        // The end marker is 25 characters long; the 26th is the newline after it. Keeping that
        // newline lets a block be compared as a plain string with a PEM certificate that ends in
        // one.
        blocks.push_back(run.output.substr(at, end + 26 - at));
        // Going on from the end marker is enough, since it cannot match the begin marker the loop
        // looks for next.
        at = end;
    }
    return blocks;
}

using PracticeServer = PracticeServerFixture;

TEST_F(PracticeServer, AnswersOverTlsWithACertificateItsAuthorityIssued) {
    start();
    const auto identity = deployment();
    const auto chain = presented_chain(port_);
    // An assertion that stops the test, because both elements are indexed below: the leaf comes
    // first and the authority second.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], identity->ca_certificate());
    EXPECT_EQ(alt_names(chain[0]),
              (std::vector<std::string>{"DNS:e2e-host", "DNS:localhost", "IP:127.0.0.1"}));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl or Python opens it.
    std::ofstream(dir_.path() / "ca.pem") << identity->ca_certificate();
    std::ofstream(dir_.path() / "leaf.pem") << chain[0];
    const auto verified =
        run_command("openssl verify -CAfile " + (dir_.path() / "ca.pem").string() + " " +
                    (dir_.path() / "leaf.pem").string());
    EXPECT_EQ(verified.status, 0) << verified.output;
    const auto subject =
        run_command("openssl x509 -noout -subject -in " + (dir_.path() / "leaf.pem").string());
    EXPECT_THAT(subject.output,
                HasSubstr("CN = Velmarin server " + identity->id() + ", O = Velmarin"));

    auto health = grpc::health::v1::Health::NewStub(tls_channel(identity->ca_certificate()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::health::v1::HealthCheckResponse response;
    const auto checked_status = health->Check(&context, {}, &response);
    ASSERT_TRUE(checked_status.ok())
        << checked_status.error_code() << " " << checked_status.error_message();

    // A stock Python gRPC client that trusts only the authority.
    std::ostringstream health_script;
    // The serializers pass bytes through, so the script needs no generated code: it sends an empty
    // request and prints the raw answer in hex. Connecting to "localhost" makes the client check
    // that name against the leaf's DNS:localhost entry.
    health_script << "import grpc\n"
                     "ca = open('"
                  << (dir_.path() / "ca.pem").string()
                  << "','rb').read()\n"
                     "channel = grpc.secure_channel('localhost:"
                  << port_
                  << "', grpc.ssl_channel_credentials(root_certificates=ca))\n"
                     "check = channel.unary_unary('/grpc.health.v1.Health/Check',"
                     " request_serializer=lambda b: b, response_deserializer=lambda b: b)\n"
                     "print(check(b'', timeout=20).hex())\n";
    const auto checked = python("health.py", health_script.str());
    EXPECT_EQ(checked.status, 0) << checked.output;
    // Byte 08 is field 1 as a varint and 01 is its value, which is SERVING in the health protocol.
    EXPECT_EQ(checked.output, "0801\n");
    EXPECT_THAT(log_text(), HasSubstr("INFO velmarin_server: issuing a certificate for this "
                                      "deployment names=[\"e2e-host\", \"localhost\", "
                                      "\"127.0.0.1\"]"));
}

TEST_F(PracticeServer, AcceptsOnlyItsOwnSessionTokens) {
    start();
    const auto identity = deployment();
    std::ofstream(dir_.path() / "key.pem") << identity->session_signing_key();
    std::ostringstream tokens_script;
    // Each line printed is a verdict and a token. A claim set to None is left out altogether,
    // which is how the token without iat is made. Expired 20 seconds ago must pass and 40 must
    // not, so the allowed clock skew lies between them. The refused ones include no signature, an
    // HMAC keyed with the public key's PEM, an ES256 signature in DER form where JWT wants the two
    // raw numbers, a foreign key, an audience given as a list, and a changed subject under an old
    // signature.
    tokens_script
        << "import jwt, json, time, base64, hmac, hashlib\n"
           "from cryptography.hazmat.primitives import serialization, hashes\n"
           "from cryptography.hazmat.primitives.asymmetric import ec\n"
           "key = serialization.load_pem_private_key(open('"
        << (dir_.path() / "key.pem").string()
        << "','rb').read(), None)\n"
           "aud = '"
        << identity->id()
        << "'\n"
           "now = int(time.time())\n"
           "def b64(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()\n"
           "def claims(**over):\n"
           "    c = {'sub': 'device:e2e', 'aud': aud, 'exp': now + 900, 'iat': now}\n"
           "    c.update(over)\n"
           "    return {k: v for k, v in c.items() if v is not None}\n"
           "def raw(header, body, sign):\n"
           "    head = b64(json.dumps(header, separators=(',', ':')).encode())\n"
           "    payload = b64(json.dumps(body, separators=(',', ':')).encode())\n"
           "    return head + '.' + payload + '.' + b64(sign((head + '.' + payload).encode()))\n"
           "good = jwt.encode(claims(), key, algorithm='ES256')\n"
           "pub = key.public_key().public_bytes(serialization.Encoding.PEM,"
           " serialization.PublicFormat.SubjectPublicKeyInfo)\n"
           "other = ec.generate_private_key(ec.SECP256R1())\n"
           "h, p, s = good.split('.')\n"
           "tampered = h + '.' + b64(json.dumps(claims(sub='device:other')).encode()) + '.' + s\n"
           "print('accept', good)\n"
           "print('accept', jwt.encode(claims(exp=now - 20), key, algorithm='ES256'))\n"
           "print('refuse', jwt.encode(claims(exp=now - 40), key, algorithm='ES256'))\n"
           "print('refuse', raw({'typ': 'JWT', 'alg': 'none'}, claims(), lambda m: b''))\n"
           "print('refuse', raw({'typ': 'JWT', 'alg': 'HS256'}, claims(),"
           " lambda m: hmac.new(pub, m, hashlib.sha256).digest()))\n"
           "print('refuse', raw({'typ': 'JWT', 'alg': 'ES256'}, claims(),"
           " lambda m: key.sign(m, ec.ECDSA(hashes.SHA256()))))\n"
           "print('refuse', jwt.encode(claims(), other, algorithm='ES256'))\n"
           "print('refuse', jwt.encode(claims(aud='another'), key, algorithm='ES256'))\n"
           "print('refuse', jwt.encode(claims(aud=[aud]), key, algorithm='ES256'))\n"
           "print('refuse', jwt.encode(claims(iat=None), key, algorithm='ES256'))\n"
           "print('refuse', tampered)\n";
    const auto made = python("tokens.py", tokens_script.str());
    ASSERT_EQ(made.status, 0) << made.output;

    auto catalog = v1::Catalog::NewStub(tls_channel(identity->ca_certificate()));
    std::istringstream lines(made.output);
    std::string verdict;
    std::string token;
    int checked = 0;
    // Tokens are base64url parts joined by dots and hold no white space, so plain extraction reads
    // one pair from each line.
    while (lines >> verdict >> token) {
        SCOPED_TRACE(verdict + " " + token);
        // A client context serves a single call, so each token gets a fresh one.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 20s);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListModelsResponse response;
        const auto status = catalog->ListModels(&context, {}, &response);
        if (verdict == "accept") {
            // Only the token check is of interest: a call that gets past it and fails for another
            // reason still counts as accepted.
            EXPECT_NE(status.error_code(), grpc::StatusCode::UNAUTHENTICATED)
                << status.error_message();
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
            // The message is the same for each refused token, so the answer does not tell a caller
            // which check failed.
            EXPECT_EQ(status.error_message(), "the access token was not accepted");
        }
        ++checked;
    }
    // Two tokens to accept and nine to refuse. Without this count, a script that printed too
    // little would let the loop pass having checked less.
    EXPECT_EQ(checked, 11);
}

TEST_F(PracticeServer, ARestartKeepsTheDeploymentAndIssuesANewServerKey) {
    start({"--advertise", "server-a", "--advertise", "10.0.0.5"});
    const auto first = presented_chain(port_);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(alt_names(first[0]), (std::vector<std::string>{"DNS:server-a", "IP:10.0.0.5"}));
    const auto before = deployment();
    stop();

    start();
    const auto second = presented_chain(port_);
    ASSERT_EQ(second.size(), 2u);
    // The authority has to stay the same across the restart, or clients that trust it would turn
    // the server away.
    EXPECT_EQ(second[1], first[1]);
    EXPECT_NE(second[0], first[0]);
    const auto after = deployment();
    EXPECT_EQ(after->id(), before->id());
    EXPECT_EQ(after->enrolment_code(), before->enrolment_code());
    EXPECT_EQ(after->session_signing_key(), before->session_signing_key());
}

TEST_F(PracticeServer, InTheClearOnlyWhenToldAndSaysSo) {
    // Neither file exists, and such a pair ends start-up when TLS is on. That the server answers
    // here shows the flag keeps it from needing them.
    start({"--insecure-no-tls", "--tls-cert", "/nonexistent/cert.pem", "--tls-key",
           "/nonexistent/key.pem"});
    auto health = grpc::health::v1::Health::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    grpc::health::v1::HealthCheckResponse response;
    EXPECT_TRUE(health->Check(&context, {}, &response).ok());
    EXPECT_THAT(log_text(),
                HasSubstr("ERROR velmarin_server: --insecure-no-tls: this server is answering in "
                          "the clear. Every dictation and every transcript crosses the network "
                          "unencrypted unless something in front of it is terminating TLS.\n"));
}

TEST_F(PracticeServer, PresentsThePracticesOwnPair) {
    // This first run is there for the deployment identity, whose authority signs the pair used by
    // the second.
    start();
    auto issued = infra::issue_server_certificate(*deployment(), {"praxis.example"});
    ASSERT_TRUE(issued);
    stop();
    std::ofstream(dir_.path() / "own.pem") << issued->chain_pem;
    std::ofstream(dir_.path() / "own.key") << issued->key_pem;
    start({"--tls-cert", (dir_.path() / "own.pem").string(), "--tls-key",
           (dir_.path() / "own.key").string()});
    const auto chain = presented_chain(port_);
    ASSERT_FALSE(chain.empty());
    // A name the server would not choose by default, so its presence alone shows that the given
    // pair is in use.
    EXPECT_EQ(alt_names(chain[0]), (std::vector<std::string>{"DNS:praxis.example"}));
    EXPECT_THAT(log_text(), HasSubstr("INFO velmarin_server: answering with the practice's own "
                                      "certificate; the pin in the enrolment code is not the one "
                                      "clients will see certificate=" +
                                      (dir_.path() / "own.pem").string()));
}

TEST_F(PracticeServer, AnUnusableOwnPairEndsStartUpBeforeTheReadinessLine) {
    const auto missing = dir_.path() / "missing.pem";
    const auto folder = dir_.path() / "folder";
    std::filesystem::create_directories(folder);
    std::ofstream(dir_.path() / "empty.pem") << "no certificate in here\n";
    std::ofstream(dir_.path() / "any.key") << "no key either\n";
    // The order of the cases matters to what they prove. The third has a readable file without a
    // certificate and a folder as key, yet the complaint is about the key: both files are read
    // before either is parsed. Only the fourth, with both readable, reaches the parsing error.
    const struct {
        std::filesystem::path certificate;
        std::filesystem::path key;
        std::vector<std::string> said;
    } cases[] = {
        {.certificate = missing,
         .key = missing,
         .said = {"read " + missing.string(), "No such file or directory"}},
        {.certificate = folder,
         .key = dir_.path() / "any.key",
         .said = {"read " + folder.string(), "Is a directory"}},
        {.certificate = dir_.path() / "empty.pem",
         .key = folder,
         .said = {"read " + folder.string(), "Is a directory"}},
        {.certificate = dir_.path() / "empty.pem",
         .key = dir_.path() / "any.key",
         .said = {"the certificate could not be used"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate.string() + " " + c.key.string());
        EXPECT_EQ(
            start_failing({"--tls-cert", c.certificate.string(), "--tls-key", c.key.string()}), 1);
        // The texts are looked for one by one, so the wording between them can change without
        // breaking the test.
        for (const auto& text : c.said) {
            EXPECT_THAT(stderr_text(), HasSubstr(text));
        }
    }
}

// The key as PKCS#8 PEM encrypted with a passphrase.
std::string encrypted_key(const std::string& key_pem, const std::string& passphrase) {
    BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    // Giving a cipher and a passphrase makes this write the "ENCRYPTED PRIVATE KEY" form; with a
    // null cipher the key would be written in the clear.
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

// A key protected by a passphrase, given to a server started at a terminal: the TLS library's own
// prompt would ask on that terminal and wait for ever.
TEST_F(PracticeServer, AnEncryptedKeyAtATerminalEndsStartUpWithoutAPrompt) {
    start();
    auto issued = infra::issue_server_certificate(*deployment(), {"praxis.example"});
    ASSERT_TRUE(issued);
    stop();
    const auto certificate = dir_.path() / "own.pem";
    const auto key = dir_.path() / "own.key";
    std::ofstream(certificate) << issued->chain_pem;
    std::ofstream(key) << encrypted_key(issued->key_pem, "correct horse");
    // Makes sure the file really is encrypted; with a plain key the rest of the test would say
    // nothing about prompts.
    ASSERT_THAT(read_file(key), HasSubstr("ENCRYPTED PRIVATE KEY"));

    std::vector<std::string> arguments{ServerProcess::executable().string()};
    for (const auto& argument : base_arguments()) {
        arguments.push_back(argument);
    }
    for (const auto& argument : {std::string("--tls-cert"), certificate.string(),
                                 std::string("--tls-key"), key.string()}) {
        arguments.push_back(argument);
    }
    std::vector<std::string> environment{"VELMARIN_TEST_INSTALLERS_BASE=http://127.0.0.1:9/clients",
                                         "VELMARIN_TEST_UPDATE_CHECK_DELAY_S=31536000"};
    // Variables that could steer the server or its colouring are dropped from the inherited
    // environment, so the result does not depend on the shell the tests run in. The fixture's own
    // settings are added afterwards.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("VELMARIN_") && !entry.starts_with("NO_COLOR=")) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : this->environment()) {
        environment.push_back(name + "=" + value);
    }
    // These pointers lead into the strings above, so neither vector of strings may change from
    // here on. Both arrays end in null as execve requires, and they are built before the fork so
    // that the child has nothing left to allocate.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // The server's controlling terminal, standard input, output and error are one pseudo-terminal.
    int terminal = -1;
    // The parent gets the controlling end in `terminal`. The child goes straight to execve; should
    // that fail it leaves with 127, which the status check below reports as a mismatch.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string seen;
    bool closed = false;  // every holder of the terminal's other end has let it go
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends when the server has gone, when a prompt shows up, or after 60 seconds. Looking for the
    // prompt in the loop makes a server that asks fail at once instead of at the deadline.
    while (!closed && seen.find("pass phrase") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd entry{terminal, POLLIN, 0};
        // The wait is 100 milliseconds at most, so the deadline is looked at again even when the
        // server prints nothing.
        if (::poll(&entry, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            // On Linux, reading after the other end has closed gives an error rather than zero
            // bytes, so both count as closed.
            if (n > 0) {
                seen.append(buffer, static_cast<std::size_t>(n));
            } else {
                closed = true;
            }
        }
    }
    // Stays empty when the server was ended by a signal, and an empty value does not equal the
    // expected 1.
    std::optional<int> status;
    int raw = 0;
    // A server that still holds the terminal may be waiting for input, and waitpid below would
    // then block for ever.
    if (!closed) {
        ::kill(pid, SIGKILL);
    }
    if (::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) {
        status = WEXITSTATUS(raw);
    }
    ::close(terminal);
    EXPECT_EQ(status, 1) << seen;
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("pass phrase")));
    EXPECT_THAT(seen, HasSubstr("the certificate could not be used"));
    EXPECT_THAT(seen, HasSubstr("the key is protected by a passphrase"));
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("{\"ready\"")));
}

}  // namespace
}  // namespace velmarin::e2e

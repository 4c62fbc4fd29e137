/*
 * Obtains the certificate chain and private key for TLS and turns them into an OpenSSL server
 * context. tls_identity either reads both PEM files named in the arguments or has a pair issued
 * for the names from server_names, which falls back on machine_name when nothing is advertised.
 * Its result goes to tls_context, which matches the key against the chain before handing out the
 * context. Failing to read, issue or use the pair throws, while a missing machine name only
 * shortens the list of names.
 */
#include "server/tls_identity.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"
#include "server/error_chain.hpp"
#include "server/front_door/tls_context.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
namespace ossl = infra::ossl;
constexpr std::string_view kTarget = "velmarin_server";

// Text of nothing but white space gives an empty string, which machine_name skips as if the source
// had no name.
std::string strip(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    // Both positions are inclusive, hence the + 1: for " ab\n" first is 1 and last is 2, which
    // keeps 2 characters.
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !domain::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return strip(value);
}

std::optional<std::string> from_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (!file.good() && !file.eof()) {
        return std::nullopt;
    }
    const std::string text = content.str();
    if (!domain::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return strip(text);
}

std::optional<std::string> from_kernel() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // gethostname may leave a truncated name unterminated, so it gets one byte less than the
    // zeroed buffer and the last byte stays a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return std::nullopt;
    }
    return strip(domain::lossy_utf8(buffer));
}

// The whole file as UTF-8 text; throws "read <path>" over the system's error. Read with the
// system's own calls, so a directory fails with its error instead of reading as empty text.
std::string read_text_file(const std::filesystem::path& path) {
    try {
        // Closes the descriptor on every way out, including the throws below.
        struct File {
            int fd;
            ~File() {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        } file{.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) {
            throw std::system_error(errno, std::generic_category());
        }
        std::string text;
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
            // A signal arrived before any data was read, so the read is simply repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::system_error(errno, std::generic_category());
            }
            if (n == 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // Checked on the whole text, since a multi-byte character may be split between two reads.
        if (!domain::is_valid_utf8(text)) {
            throw StartupError("stream did not contain valid UTF-8");
        }
        return text;
    } catch (const std::exception&) {
        // Open, read and encoding failures all pass through here, so each one names the path.
        rethrow_with_context("read " + path.string());
    }
}

// Whether the TLS layer can answer with the pair; the cause when it cannot.
std::optional<std::string> unusable_pair(const ServerIdentity& identity) {
    // OpenSSL's error queue belongs to the thread and may hold leftovers, which would mislead the
    // check of the last error below.
    ERR_clear_error();
    const auto& chain = identity.certificate_chain;
    // The BIO reads the string in place without copying it, so identity must outlive it.
    ossl::Bio chain_bio(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
    ossl::X509Ptr leaf(PEM_read_bio_X509(chain_bio.get(), nullptr, ossl::no_passphrase, nullptr));
    if (!leaf) {
        return ossl::error_text("no certificate in the chain");
    }
    // Parses the rest of the chain only to prove it readable; each certificate is freed at once. A
    // null ends the loop both at the end of the text and at a bad block, so the error queue has to
    // tell them apart.
    while (ossl::X509Ptr next{
        PEM_read_bio_X509(chain_bio.get(), nullptr, ossl::no_passphrase, nullptr)}) {
    }
    const unsigned long last = ERR_peek_last_error();
    // Finding no further PEM start line is how OpenSSL reports the normal end of the input; any
    // other reason means a damaged block.
    if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        return ossl::error_text("a certificate of the chain is unreadable");
    }
    // Drops that expected end-of-input error so it can't colour a later message.
    ERR_clear_error();
    auto key = ossl::read_private_key(identity.private_key.expose());
    if (!key) {
        return key.error();
    }
    // Compared with the first certificate only, so the chain must start with the server's own.
    if (X509_check_private_key(leaf.get(), key->get()) != 1) {
        return ossl::error_text("the key does not belong to the certificate");
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> machine_name() {
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. Later sources are not consulted once one yields a name.
    for (auto source :
         {+[] { return from_environment("COMPUTERNAME"); },
          +[] { return from_environment("HOSTNAME"); }, +[] { return from_file("/etc/hostname"); },
          +[] { return from_kernel(); }}) {
        if (auto name = source(); name && !name->empty()) {
            return *name;
        }
    }
    return std::unexpected("no hostname");
}

std::vector<std::string> server_names(const std::vector<std::string>& advertise) {
    if (!advertise.empty()) {
        return advertise;
    }
    std::vector<std::string> names;
    if (auto name = machine_name()) {
        names.push_back(*std::move(name));
    }
    names.emplace_back("localhost");
    names.emplace_back("127.0.0.1");
    return names;
}

ServerIdentity tls_identity(const Args& args, const infra::Deployment& deployment) {
    if (args.tls_cert && args.tls_key) {
        log::info(kTarget,
                  "answering with the practice's own certificate; the pin in the enrolment code "
                  "is not the one clients will see",
                  {{"certificate", args.tls_cert->string()}});
        std::string chain = read_text_file(*args.tls_cert);
        return ServerIdentity{
            .certificate_chain = std::move(chain),
            .private_key = domain::Sensitive(read_text_file(*args.tls_key)),
        };
    }
    const auto names = server_names(args.advertise);
    log::info(kTarget, "issuing a certificate for this deployment", {{"names", log::list(names)}});
    auto issued = infra::issue_server_certificate(deployment, names);
    if (!issued) {
        throw StartupError(issued.error());
    }
    return ServerIdentity{
        .certificate_chain = std::move(issued->chain_pem),
        .private_key = domain::Sensitive(std::move(issued->key_pem)),
    };
}

std::shared_ptr<ssl_ctx_st> tls_context(const ServerIdentity& identity) {
    auto context = server_tls_context(identity.certificate_chain, identity.private_key.expose());
    auto cause = unusable_pair(identity);
    // The pair check's cause wins; the context's own error is used only when that check found
    // nothing.
    if (!cause && !context) {
        cause = context.error();
    }
    if (cause) {
        // Thrown and caught on the spot because rethrow_with_context needs an exception in flight
        // to put its message over.
        try {
            throw StartupError(*cause);
        } catch (const StartupError&) {
            rethrow_with_context("the certificate could not be used");
        }
    }
    // Without a cause the context is known to hold a value.
    return *std::move(context);
}

}  // namespace velmarin::server

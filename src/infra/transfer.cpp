/*
 * Brings an artefact into a partial file, over HTTP with libcurl or by copying from a directory,
 * and computes the SHA-256 of a file. Over HTTP the sources are tried in order, each by an Attempt
 * that resumes from the partial file's present length. libcurl drives an attempt through
 * callbacks: the header lines decide whether the file is appended to or truncated, and only then
 * is body data written. A callback that must stop the transfer stores its reason in failure_
 * before it returns, and run() reports that reason. The digest is not compared here; success means
 * only that the transfer or copy ended without an error.
 */
#include "infra/transfer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "domain/http_status.hpp"
#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "libcurl/library.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_infra::transfer";
constexpr std::uint64_t kReportEvery = 4 * 1024 * 1024;
constexpr std::size_t kHashBlock = 1024 * 1024;
// A long, because libcurl reads numeric options from a variadic call as long.
constexpr long kReceiveBuffer = 256 * 1024;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Line ends are stripped only at the back, where libcurl leaves them on a header line.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole text must be a decimal number: an empty text, a sign, trailing characters ("12x") or a
// value beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The first byte of "bytes <first>-<last>/<length>".
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = trim(value);
    if (!domain::ascii_lower(value.substr(0, 6)).starts_with("bytes ")) {
        return std::nullopt;
    }
    value.remove_prefix(6);
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return parse_u64(trim(value.substr(0, dash)));
}

// Sole owner of a file descriptor, closed on destruction; it cannot be copied, as two owners would
// close the same number twice. -1 stands for none.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // The close's own error: where a full disk shows itself on some file systems.
    std::optional<std::string> close() {
        if (fd_ < 0) {
            return std::nullopt;
        }
        // The number is given up before the close, so a close that fails is not repeated by the
        // destructor, when the number may already belong to another file.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return system_text(errno);
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

// One write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other error ends the loop with its text.
std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_text(errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
}

// One GET of one URL into the partial file.
class Attempt {
  public:
    // The offset is the partial file's length at this moment, 0 when there is none. Apart from the
    // stop token the arguments are kept as references, so they must outlive the attempt.
    Attempt(const HttpClient& client, const Artefact& artefact, const std::string& url,
            const std::filesystem::path& partial, const TransferProgress& progress,
            std::stop_token cancel)
        : client_(client),
          artefact_(artefact),
          url_(url),
          partial_(partial),
          progress_(progress),
          cancel_(std::move(cancel)),
          offset_(file_len_or_zero(partial)) {}

    // Sets up one libcurl transfer, lets the callbacks do the work and then sorts out the result.
    // The order of the checks after the transfer matters: a reason stored by a callback comes
    // before libcurl's own code.
    std::expected<void, TransferError> run() {
        if (cancel_.stop_requested()) {
            return std::unexpected(TransferError::cancelled());
        }
        auto made = libcurl::client();
        if (!made) {
            return std::unexpected(TransferError::network(made.error()));
        }
        const libcurl::Library& lib = *made->lib;
        CURL* curl = made->easy.get();
        // libcurl writes into this buffer during the transfer and does not copy it, so it has to
        // live until the error is read below.
        char error_text[CURL_ERROR_SIZE] = {};
        // An open-ended range: with 1000 bytes on disk, "1000-" asks for everything from byte 1000
        // on.
        const std::string range = std::to_string(offset_) + "-";

        lib.easy_setopt(curl, CURLOPT_URL, url_.c_str());
        lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        // Keeps libcurl from using signals for its timeouts, which would be unsound in a process
        // with several threads.
        lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, client_.connect_timeout_ms);
        lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect keeps the range (libcurl sends it with every request of the transfer) and
        // may lead only to another HTTP(S) address.
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!client_.trusted_authorities.empty()) {
            lib.easy_setopt(curl, CURLOPT_CAINFO, client_.trusted_authorities.c_str());
        }
        // Through an HTTPS proxy (https_proxy) the proxy's own "200 Connection established" would
        // come first and pass for the origin's answer: the partial file would be truncated before
        // the origin's real answer is known.
        lib.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        lib.easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        // An empty or absent partial file asks for the whole artefact without a range, and a plain
        // 200 is then the expected answer.
        if (offset_ > 0) {
            lib.easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        }
        lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
        lib.easy_setopt(curl, CURLOPT_HEADERDATA, this);
        lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
        lib.easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // Called at least about once a second even while nothing arrives, so a cancellation is
        // seen while connecting and while the head is awaited, not only between body chunks.
        lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Attempt::on_tick);
        lib.easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        const CURLcode code = lib.easy_perform(curl);
        // After a callback refuses data, libcurl reports only a general write error; the real
        // reason is in failure_, so it is looked at first.
        if (failure_) {
            file_.close();
            return std::unexpected(*failure_);
        }
        // Only on_tick leads here: it stops the transfer without storing a reason.
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            file_.close();
            return std::unexpected(TransferError::cancelled());
        }
        if (code != CURLE_OK) {
            file_.close();
            return std::unexpected(TransferError::network(
                error_text[0] != '\0' ? std::string(error_text) : lib.easy_strerror(code)));
        }
        if (!head_taken_) {
            // The last answer was a redirect with nowhere to go, or nothing usable at all.
            long status = 0;
            lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            return std::unexpected(answered(static_cast<int>(status)));
        }
        // A failed close fails the attempt, as data already accepted by write may not have reached
        // the disk.
        if (auto error = file_.close()) {
            return std::unexpected(TransferError::io(*error));
        }
        return {};
    }

  private:
    TransferError answered(int status) const {
        return TransferError::network(url_ + " answered " + domain::http_status_text(status));
    }

    // libcurl takes any count other than the one it passed as an error, so 0 ends the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* attempt = static_cast<Attempt*>(self);
        return attempt->header(std::string_view(data, size * count)) ? size * count : 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* attempt = static_cast<Attempt*>(self);
        return attempt->body(data, size * count) ? size * count : 0;
    }

    // A value other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
    static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Attempt*>(self)->cancel_.stop_requested() ? 1 : 0;
    }

    // Each head (of a redirect too) starts with its status line and ends with an empty line; only
    // the head of the final answer decides anything.
    bool header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // Forgets what an earlier head said; otherwise a redirect's Content-Length could pass
            // for that of the final answer.
            status_ = 0;
            content_length_.reset();
            content_range_.reset();
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // "HTTP/1.1 206 Partial Content" gives 206. A status line without a readable
                // number leaves 0, which end_of_head refuses.
                const auto code = trim(line.substr(space + 1)).substr(0, 3);
                status_ = static_cast<int>(parse_u64(code).value_or(0));
            }
            return true;
        }
        if (trim(line).empty()) {
            return end_of_head();
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return true;
        }
        // Header names are case-insensitive, and HTTP/2 sends them in lower case.
        const auto name = domain::ascii_lower(trim(line.substr(0, colon)));
        const auto value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            content_length_ = parse_u64(value);
        } else if (name == "content-range") {
            content_range_ = std::string(value);
        }
        return true;
    }

    // Sorts the head by its status: 1xx and 3xx let the transfer go on, 2xx opens the file, and
    // anything else, such as 404, ends the attempt before the partial file is touched.
    bool end_of_head() {
        if (status_ >= 100 && status_ < 200) {
            return true;  // an interim answer; the real one follows
        }
        if (status_ >= 300 && status_ < 400) {
            return true;  // followed when it names a place; judged after the transfer otherwise
        }
        if (status_ < 200 || status_ >= 300) {
            failure_ = answered(status_);
            return false;
        }
        return take_head();
    }

    // Decides between appending and starting over, then opens the file. With 1000 bytes on disk, a
    // 206 from byte 1000 appends; a 200 carries the whole artefact, so the offset drops to 0 and
    // the file is truncated.
    bool take_head() {
        const bool resumed = status_ == 206;
        if (resumed) {
            const auto start = content_range_ ? content_range_start(*content_range_) : std::nullopt;
            // An absent or unreadable Content-Range is an empty optional, which differs from every
            // offset, so such a 206 is refused too.
            if (start != offset_) {
                // Appending bytes from elsewhere in the file would corrupt it past repair.
                failure_ = TransferError::network(
                    url_ + " answered bytes from " +
                    (start ? std::to_string(*start) : std::string("an unknown place")) +
                    " instead of " + std::to_string(offset_));
                return false;
            }
        } else if (offset_ > 0) {
            log::info(kTarget, "the source ignored the resume; starting over",
                      {{"artefact", artefact_.label}});
            offset_ = 0;
        }
        const std::uint64_t size = artefact_.size_bytes;
        // Without a Content-Length the body is taken to be what is still to come. The comparison
        // keeps the unsigned subtraction from wrapping when the partial file is already longer
        // than the artefact.
        const std::uint64_t body = content_length_.value_or(size > offset_ ? size - offset_ : 0);
        // With a size of 5000, an offset of 1000 and a body of 4000 the total is 5000; a larger
        // body raises it, so it is not below the announced size.
        total_ = std::max(size, offset_ + body);

        // The file is opened only now that the answer is accepted, so a refused answer leaves
        // earlier bytes for the next source to resume from.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC);
        const int fd = ::open(partial_.c_str(), flags, 0644);
        if (fd < 0) {
            failure_ = TransferError::io(system_text(errno));
            return false;
        }
        file_.adopt(fd);
        // From here on body() accepts data, and run() knows that a usable answer came.
        head_taken_ = true;
        done_ = offset_;
        reported_ = 0;
        if (progress_) {
            progress_(offset_, total_);
        }
        return true;
    }

    bool body(const char* data, std::size_t size) {
        // Body data without an accepted head belongs to an answer that cannot be used, such as a
        // redirect that names no place to go; it must not reach the file.
        if (!head_taken_) {
            failure_ = answered(status_);
            return false;
        }
        if (cancel_.stop_requested()) {
            failure_ = TransferError::cancelled();
            return false;
        }
        // The file can never grow past the announced size: more cannot match the checksum, and an
        // endless body must not fill the volume.
        const std::uint64_t room = artefact_.size_bytes > done_ ? artefact_.size_bytes - done_ : 0;
        const bool too_long = size > room;
        // With 1000 bytes announced and 900 written, a chunk of 150 has room for 100: those are
        // written, and the attempt then fails.
        const std::size_t keep = too_long ? static_cast<std::size_t>(room) : size;
        if (auto error = write_all(file_.get(), data, keep)) {
            failure_ = TransferError::io(*error);
            return false;
        }
        done_ += keep;
        if (too_long) {
            failure_ =
                TransferError::network(url_ + " sent more than the " +
                                       std::to_string(artefact_.size_bytes) + " bytes announced");
            return false;
        }
        // Progress is reported after at least kReportEvery further bytes rather than for each
        // chunk, so a slow receiver does not hold up the transfer. The mark moves even when there
        // is no receiver.
        if (done_ - reported_ >= kReportEvery) {
            if (progress_) {
                progress_(done_, total_);
            }
            reported_ = done_;
        }
        return true;
    }

    // These refer to the caller's objects; fetch_over_http keeps them alive while it builds and
    // runs the attempt in one expression.
    const HttpClient& client_;
    const Artefact& artefact_;
    const std::string& url_;
    const std::filesystem::path& partial_;
    const TransferProgress& progress_;
    std::stop_token cancel_;
    std::uint64_t offset_;

    int status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<std::string> content_range_;
    bool head_taken_ = false;
    Descriptor file_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
    // Set by a callback just before it tells libcurl to stop, and read by run() once the transfer
    // has returned.
    std::optional<TransferError> failure_;
};

// Tries the sources in order until one succeeds. Each attempt measures the partial file afresh, so
// when one source breaks off after 3000 bytes, the next asks for the rest from byte 3000.
std::expected<void, TransferError> fetch_over_http(const HttpClient& client,
                                                   const Artefact& artefact,
                                                   const std::filesystem::path& partial,
                                                   const TransferProgress& progress,
                                                   const std::stop_token& cancel) {
    if (artefact.urls.empty()) {
        return std::unexpected(TransferError::network("no sources are configured"));
    }
    TransferError last;
    for (const auto& url : artefact.urls) {
        auto result = Attempt(client, artefact, url, partial, progress, cancel).run();
        if (result) {
            return {};
        }
        // A cancellation is the caller's wish and not a fault of the source, so no further source
        // is tried.
        if (result.error().kind == TransferError::Kind::Cancelled) {
            return result;
        }
        // The caller gets the error of the last source; those before it are found only in the log.
        last = std::move(result).error();
        log::warn(kTarget, "source failed, trying the next",
                  {{"artefact", artefact.label}, {"source", url}, {"error", to_string(last)}});
    }
    return std::unexpected(std::move(last));
}

// Copies the whole file over whatever the partial file holds, without resuming. Progress is
// reported just twice, at 0 and at the announced size, and no stop token is taken, so a copy once
// begun runs to its end.
std::expected<void, TransferError> fetch_from_directory(const std::filesystem::path& dir,
                                                        const Artefact& artefact,
                                                        const std::filesystem::path& partial,
                                                        const TransferProgress& progress) {
    const auto from = dir / artefact.file_name;
    std::error_code error;
    if (!std::filesystem::exists(from, error)) {
        return std::unexpected(TransferError::network(artefact.file_name +
                                                      " is not in the bundle at " + dir.string()));
    }
    if (progress) {
        progress(0, artefact.size_bytes);
    }
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        return std::unexpected(TransferError::io(error.message()));
    }
    if (progress) {
        progress(artefact.size_bytes, artefact.size_bytes);
    }
    return {};
}

}  // namespace

std::string to_string(const TransferError& error) {
    switch (error.kind) {
        case TransferError::Kind::Network:
            return "the download failed: " + error.text;
        case TransferError::Kind::Io:
            return error.text;
        case TransferError::Kind::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration, since the cases above return.
    return {};
}

Source Source::http(HttpClient client) {
    return Source(std::make_shared<const HttpClient>(std::move(client)));
}

Source Source::directory(std::filesystem::path dir) {
    return Source(std::move(dir));
}

std::expected<void, TransferError> Source::fetch(const Artefact& artefact,
                                                 const std::filesystem::path& partial,
                                                 const TransferProgress& progress,
                                                 std::stop_token cancel) const {
    // The kind of source was fixed when it was made; a directory ignores the stop token, while
    // HTTP passes it on to its attempts.
    if (const auto* dir = std::get_if<std::filesystem::path>(&where_)) {
        return fetch_from_directory(*dir, artefact, partial, progress);
    }
    const auto& client = std::get<std::shared_ptr<const HttpClient>>(where_);
    return fetch_over_http(*client, artefact, partial, progress, cancel);
}

// Reads the file in blocks of kHashBlock, so memory use does not grow with the file's size. The
// digest comes back as 64 lowercase hexadecimal characters.
std::expected<std::string, TransferError> sha256_file(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        return std::unexpected(TransferError::io(system_text(errno)));
    }
    // The context is freed on every way out, the early error returns included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(TransferError::io("SHA-256 is not available"));
    }
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashBlock);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), kHashBlock);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(TransferError::io(system_text(errno)));
        }
        // A read of 0 bytes is the end of the file; an empty file gets there at once and yields
        // the digest of no data.
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // Only the length bytes that were written are used, 32 for SHA-256; the buffer has room for
    // the longest digest OpenSSL knows.
    return domain::lower_hex(std::span<const std::uint8_t>(digest, length));
}

// A missing file and one whose size cannot be read both count as 0, which makes an attempt ask for
// the artefact from its start.
std::uint64_t file_len_or_zero(const std::filesystem::path& path) {
    std::error_code error;
    const auto length = std::filesystem::file_size(path, error);
    return error ? 0 : length;
}

}  // namespace velmarin::infra

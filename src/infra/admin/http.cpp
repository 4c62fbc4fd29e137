/*
 * Turns socket bytes into requests and replies into socket bytes. RequestAssembly::add buffers
 * until find_head_end sees a blank line, checks folding and framing on the raw head, then parses
 * it and gathers the body; take hands the request over after Complete. write_admin_response sends
 * the head, then a body from memory or from a file, and shuts down the sending side. Failures
 * while writing come back as text in std::expected.
 */
#include "infra/admin/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"

namespace velmarin::infra::admin {

namespace {

// Changes a-z only and leaves other bytes alone, whatever the locale.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

// Calls `visit` with each line of a head, split at LF with a CR before it removed; `first` is
// true for the request line.
template <typename Visit>
void for_each_line(std::string_view head, Visit visit) {
    bool first = true;
    for (;;) {
        auto end = head.find('\n');
        auto line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Visited before the end test, so a last line without LF is still seen, and an empty head
        // yields one empty request line.
        visit(line, first);
        first = false;
        if (end == std::string_view::npos) {
            return;
        }
        head.remove_prefix(end + 1);
    }
}

// A header line's lower-cased name and value, both trimmed; none for a line without a colon.
std::optional<std::pair<std::string, std::string>> header_of(std::string_view line) {
    // Splits at the first colon, so a value may hold more of them: "Host: a:80" gives "host" and
    // "a:80".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{domain::ascii_lower(domain::trim_white_space(line.substr(0, colon))),
                     std::string(domain::trim_white_space(line.substr(colon + 1)))};
}

// send may take just part of the bytes, so the loop drops what went out and offers the rest.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the process.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) {
            return std::unexpected(std::string("the connection took no bytes"));
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

// The file's bytes up to the length the head announced, never more; a file that ends before
// that leaves the body short, and the error says so.
std::expected<void, std::string> send_file(int fd, const FileBody& file) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) {
        return std::unexpected(file.path.string() + ": " + std::strerror(errno));
    }
    std::array<char, kFileCopyBuffer> buffer;
    std::uint64_t sent = 0;
    // Asks for the smaller of the buffer and what is left: a length of 10000 is read as 8192 and
    // then 1808. A file that has grown is cut at the announced length.
    while (sent < file.length && in) {
        in.read(buffer.data(),
                std::streamsize(std::min<std::uint64_t>(buffer.size(), file.length - sent)));
        auto got = in.gcount();
        // The last read of a short file fails the stream yet may have brought bytes, so the count
        // is looked at before the loop tests `in` again.
        if (got > 0) {
            if (auto written = send_all(fd, std::string_view(buffer.data(), std::size_t(got)));
                !written) {
                return written;
            }
            sent += std::uint64_t(got);
        }
    }
    // Tested before the length, so a read error is not reported as a file that ended early.
    if (in.bad()) {
        return std::unexpected(file.path.string() + ": the file could not be read");
    }
    if (sent < file.length) {
        return std::unexpected(file.path.string() + ": the file ended after " +
                               std::to_string(sent) + " of " + std::to_string(file.length) +
                               " bytes");
    }
    return {};
}

}  // namespace

AdminResponse admin_reply(std::uint16_t status, std::string_view content_type, std::string body) {
    return AdminResponse{.status = status,
                         .headers = {{"content-type", std::string(content_type)}},
                         .body = Bytes(std::move(body))};
}

// The second number skips the blank line itself: "GET /\n\nabc" gives 5 and 7, so the body starts
// at "a".
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view bytes) {
    if (auto at = bytes.find("\r\n\r\n"); at != std::string_view::npos) {
        return std::pair{at, at + 4};
    }
    if (auto at = bytes.find("\n\n"); at != std::string_view::npos) {
        return std::pair{at, at + 2};
    }
    return std::nullopt;
}

AdminRequest parse_request_head(std::string_view head_bytes) {
    AdminRequest request;
    // Kept in a local because the lines passed to the visitor are views into it.
    const std::string head = domain::lossy_utf8(head_bytes);
    for_each_line(head, [&](std::string_view line, bool first) {
        if (first) {
            auto words = domain::split_white_space(line);
            if (!words.empty()) {
                // Upper-cased so that "get" and "GET" compare equal later. A request line with one
                // word leaves the path at its default "/".
                request.method = ascii_upper(words[0]);
            }
            if (words.size() > 1) {
                request.path = std::string(words[1]);
            }
        } else if (auto header = header_of(line)) {
            request.headers[std::move(header->first)] = std::move(header->second);
        }
    });
    return request;
}

BodyFraming body_framing(std::string_view head_bytes) {
    BodyFraming framing;
    const std::string head = domain::lossy_utf8(head_bytes);
    for_each_line(head, [&](std::string_view line, bool first) {
        // The request line is skipped because its target may hold a colon and would otherwise read
        // as a header.
        if (first) {
            return;
        }
        if (auto header = header_of(line)) {
            if (header->first == "content-length") {
                framing.lengths.push_back(std::move(header->second));
            } else if (header->first == "transfer-encoding") {
                framing.transfer_coding = true;
            }
        }
    });
    return framing;
}

bool has_folded_line(std::string_view head_bytes) {
    bool folded = false;
    for_each_line(head_bytes, [&](std::string_view line, bool first) {
        // The empty test comes before front(), which needs at least one character.
        folded =
            folded || (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t'));
    });
    return folded;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    // Catches both an empty value and a lone "+".
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = std::uint64_t(c - '0');
        // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a digit 5
        // still fits and gives exactly UINT64_MAX, while a digit 6 is held at UINT64_MAX; once
        // there, further digits leave it there.
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

// Drops everything gathered, so held() is 0 after a refusal. New strings are assigned because
// clear() would keep the capacity.
RequestAssembly::State RequestAssembly::refuse(HeadError::Kind kind) {
    refusal_ = HeadError{.kind = kind};
    request_.reset();
    buffer_ = std::string();
    body_ = std::string();
    return State::Refused;
}

// Both paths through add end here. The resize cuts off bytes that came after the announced body;
// with wanted_ at 0 the request is complete at once.
RequestAssembly::State RequestAssembly::complete_when_bodied() {
    if (body_.size() < wanted_) {
        return State::NeedMore;
    }
    body_.resize(std::size_t(wanted_));
    return State::Complete;
}

RequestAssembly::State RequestAssembly::add(std::string_view bytes) {
    // A set request_ means the head is done and the bytes belong to the body. With 10 wanted and 7
    // held, 3 are taken from this read; the min keeps the subtraction from wrapping.
    if (request_) {
        body_.append(
            bytes.substr(0, std::size_t(wanted_ - std::min<std::uint64_t>(wanted_, body_.size()))));
        return complete_when_bodied();
    }
    buffer_.append(bytes);
    // Searches the whole buffer again, since the blank line may be split between two reads.
    auto end = find_head_end(buffer_);
    if (!end) {
        // A head that ends inside the last read is taken even past the limit.
        return buffer_.size() >= kHeadLimit ? refuse(HeadError::Kind::TooLong) : State::NeedMore;
    }
    // A view into buffer_, so buffer_ must stay unchanged until the head has been parsed.
    const auto head = std::string_view(buffer_).substr(0, end->first);
    if (has_folded_line(head)) {
        return refuse(HeadError::Kind::FoldedLine);
    }
    // Only a body whose length is known before it comes is taken: a request is acted on whole or
    // not at all.
    const auto framing = body_framing(head);
    if (framing.transfer_coding) {
        return refuse(HeadError::Kind::TransferCoding);
    }
    // Two lines are refused even when their values are equal.
    if (framing.lengths.size() > 1) {
        return refuse(HeadError::Kind::BadLength);
    }
    wanted_ = 0;
    if (framing.lengths.size() == 1) {
        auto length = parse_content_length(framing.lengths.front());
        if (!length) {
            return refuse(HeadError::Kind::BadLength);
        }
        // A number too large for 64 bits arrives as UINT64_MAX and is refused here as too long,
        // not as malformed.
        if (*length > kBodyLimit) {
            return refuse(HeadError::Kind::BodyTooLong);
        }
        wanted_ = *length;
    }
    request_ = parse_request_head(head);
    // The read that completed the head may have brought the start of the body, so it is copied out
    // before buffer_ is replaced.
    body_ = buffer_.substr(std::min(end->second, buffer_.size()));
    buffer_ = std::string();
    return complete_when_bodied();
}

// request_ is set as soon as the head is in, which tells the two cases apart.
HeadError RequestAssembly::end_of_stream() const {
    return HeadError{.kind =
                         request_ ? HeadError::Kind::BodyCutShort : HeadError::Kind::ClosedEarly};
}

// Needs a Complete answer from add, as request_ is dereferenced unchecked. The body is converted
// here, once whole, so the content-length is measured against raw bytes and a character split
// between reads is joined first.
AdminRequest RequestAssembly::take() {
    AdminRequest request = std::move(*request_);
    request.body = domain::lossy_utf8(body_);
    request_.reset();
    body_.clear();
    return request;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Other statuses get an empty phrase, which HTTP/1.1 allows in a status line.
        default:
            return "";
    }
}

std::expected<void, std::string> write_admin_response(int fd, const AdminResponse& response,
                                                      bool with_body) {
    const auto* bytes = std::get_if<Bytes>(&response.body);
    const auto* file = std::get_if<FileBody>(&response.body);
    // The variant has two alternatives, so when bytes is null, file is set. The length goes into
    // the head even without a body, as a HEAD reply needs.
    std::uint64_t length = bytes ? bytes->size() : file->length;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += reason_phrase(response.status);
    head += "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "content-length: " + std::to_string(length) + "\r\n";
    head +=
        "connection: close\r\nx-content-type-options: nosniff\r\nx-frame-options: DENY\r\n"
        "referrer-policy: no-referrer\r\n\r\n";

    std::expected<void, std::string> result = send_all(fd, head);
    if (result && with_body) {
        result = bytes ? send_all(fd, *bytes) : send_file(fd, *file);
    }
    // Runs after a failed send too, so the peer sees the end of the reply. An earlier error is
    // kept over one from shutdown, and ENOTCONN is ignored because the connection is already gone.
    if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN && result) {
        result = std::unexpected(std::string(std::strerror(errno)));
    }
    return result;
}

std::string address_text(const PeerAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return "unknown";
}

std::string peer_text(const std::optional<PeerAddress>& peer) {
    if (!peer) {
        return {};
    }
    // Zero-filled, so an address of another family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer->storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer->storage);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (peer->storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer->storage);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace velmarin::infra::admin

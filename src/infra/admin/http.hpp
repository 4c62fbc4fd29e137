#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The admin surface's own HTTP/1.1, one request per connection, written on plain sockets.
namespace velmarin::infra::admin {

inline constexpr std::size_t kReadSize = 1024;
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kBodyLimit = 65536;
inline constexpr std::chrono::seconds kRequestDeadline{30};
inline constexpr std::size_t kFileCopyBuffer = 8192;

// One parsed request. Header names are lower-cased and trimmed, values trimmed; a later line
// with the same name replaces the earlier one.
struct AdminRequest {
    std::string method;
    std::string path = "/";
    std::map<std::string, std::string> headers;
    std::string body;
};

// A body held in memory.
using Bytes = std::string;
// A file streamed from disk after the head; `length` is the content length written in the head.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t length = 0;
};
using ResponseBody = std::variant<Bytes, FileBody>;

struct AdminResponse {
    std::uint16_t status = 200;
    // Written in this order; never content-length, which the writer adds.
    std::vector<std::pair<std::string, std::string>> headers;
    ResponseBody body;
};

AdminResponse admin_reply(std::uint16_t status, std::string_view content_type, std::string body);

// Why no request came of a connection's bytes. Only ClosedEarly goes unanswered; each of the
// others is refused with its own status, and none is ever acted on.
struct HeadError {
    enum class Kind {
        ClosedEarly,     // the stream ended inside the head
        TooLong,         // no head end within kHeadLimit
        TransferCoding,  // a body framed by transfer-encoding, which is not taken
        BadLength,       // a content-length that is not one number, or more than one
        BodyTooLong,     // a content-length over kBodyLimit
        BodyCutShort,    // the stream ended before the content-length's bytes came
        FoldedLine,      // a header line that begins with a space or a tab (obsolete folding)
    };
    Kind kind = Kind::ClosedEarly;
};

// Where the head ends: (head length, body start). CR LF CR LF anywhere wins over an earlier
// LF LF.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view bytes);

// The request line and headers of a head (without its blank line); never fails: what does not
// parse is skipped.
AdminRequest parse_request_head(std::string_view head_bytes);

// How a head frames its body: every content-length line's value, and whether any line names a
// transfer-encoding. The parsed headers keep only the last of repeated lines, so this reads the
// head itself.
struct BodyFraming {
    std::vector<std::string> lengths;
    bool transfer_coding = false;
};
BodyFraming body_framing(std::string_view head_bytes);

// Whether a header line begins with a space or a tab. Such a line once continued the line
// before it; read on its own it could frame the body in a way a proxy in front does not.
bool has_folded_line(std::string_view head_bytes);

// A content-length value: digits with one optional leading "+". None for anything else (a list,
// a sign, a blank); a value beyond 64 bits is the largest, which no body limit allows.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// One request gathered from the bytes of a stream as they arrive: the head, within kHeadLimit,
// then exactly the body its one content-length announces, at most kBodyLimit. A body framed any
// other way is refused as soon as the head is in, before any of it is read. Bytes beyond the
// body are dropped.
class RequestAssembly {
  public:
    enum class State { NeedMore, Complete, Refused };

    RequestAssembly() { buffer_.reserve(kReadSize); }

    // Takes the bytes of one read.
    State add(std::string_view bytes);
    // The stream ended before the request was complete: ClosedEarly inside the head,
    // BodyCutShort inside the body.
    HeadError end_of_stream() const;
    // The request, once add() answered Complete.
    AdminRequest take();
    // Why, once add() answered Refused.
    HeadError refusal() const { return refusal_; }
    // Bytes held so far.
    std::size_t held() const { return buffer_.size() + body_.size(); }

  private:
    State complete_when_bodied();
    State refuse(HeadError::Kind kind);

    std::string buffer_;  // the head, until its end arrives
    std::optional<AdminRequest> request_;
    std::string body_;
    std::uint64_t wanted_ = 0;
    HeadError refusal_;
};

std::string_view reason_phrase(std::uint16_t status);

// Writes the reply (no body bytes when `with_body` is false, as for HEAD) and shuts down the
// sending side. Answers the first error met.
std::expected<void, std::string> write_admin_response(int fd, const AdminResponse& response,
                                                      bool with_body = true);

// A peer's address.
struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
// "192.0.2.1:4711" or "[2001:db8::1]:4711".
std::string address_text(const PeerAddress& address);
// The IP address alone, as claim logs it.
std::string peer_text(const std::optional<PeerAddress>& peer);

}  // namespace velmarin::infra::admin

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmarin::server {

// What the first request of a plain HTTP/2 connection says of who sends it, read from the bytes
// its client sent so far, before the gate takes the connection on: the bearer token of its first
// header block, which a gRPC client sends once the server's SETTINGS have come (the gate sends a
// waiting connection its own).
struct FirstRequest {
    enum class Kind {
        // Not all of the first header block has come yet.
        Incomplete,
        // The first header block, whole: `token` is its bearer token, if it has one.
        Read,
        // Anything else first, or bytes no client of ours sends: the sender is a stranger.
        Unreadable,
    };
    Kind kind = Kind::Incomplete;
    std::optional<std::string> token;
};

// `bytes`: the client's bytes from the start of the connection, its preface first.
FirstRequest read_first_request(std::string_view bytes);

}  // namespace velmarin::server

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::server {

// The frames of a gRPC answer that the gate gives a call itself, before its request has come:
// a header block that ends the stream with `grpc_status` and `message` (a trailers-only answer,
// as gRPC gives a call it refuses at once), then RST_STREAM NO_ERROR, so the client stops sending
// the request nobody will read. The block is encoded from HPACK's static table and literals that
// are not indexed, so the client's header table, which is the transport's to fill, stays as the
// transport left it. `message` is cut to kLongestMessage bytes and percent-encoded as gRPC
// encodes a status message.
std::string trailers_only_answer(std::uint32_t stream, int grpc_status, std::string_view message);

inline constexpr std::size_t kLongestMessage = 1024;

// The workstation a Relay/Deliver call on `stream` names (its request's `peer_id`), when
// `frames`, the client's bytes that followed the call's header block as far as they were read,
// hold the stream's message, not compressed: where it is whole, its last `peer_id`, as the
// service's parser reads a field given more than once; where it is not (a large one, or past the
// transport's bound), the `peer_id` it begins with, whole at hand. A message the gate cannot walk
// gives none, and the call goes on to the service.
std::optional<std::string> delivery_recipient(std::string_view frames, std::uint32_t stream);

}  // namespace velmarin::server

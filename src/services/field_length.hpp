#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

namespace velmarin::services {

// The longest identifier, name or key a client may have the server keep, in its database or in
// memory past the call: more than any real client sends (a report or take id is a UUID, a digest
// 64 hex digits, a name a few words), never the megabytes a request may carry, which the store
// would keep, the admin page show and a status or a log repeat.
inline constexpr std::size_t kLongestClientField = 1024;

// A key the relay keeps in its rows and indexes (a report or take id, a digest, a kind): a UUID is
// 36 bytes and a digest 64. Kept short enough that an index entry fits in its page: at 1 KiB each
// entry spilled onto a page of its own, and a report of no body kept 6 KiB on the disk.
inline constexpr std::size_t kLongestKey = 256;

// A certificate with its chain, or its key, as PEM: a few KiB; no real one comes near this.
inline constexpr std::size_t kLongestPem = 16 * 1024;

// One field of a request, as the client named it, and the most it may hold.
struct ClientField {
    std::string_view name;
    std::string_view value;
    std::size_t longest = kLongestClientField;
};

// INVALID_ARGUMENT naming the first of `fields` longer than it may be, and its limit ("report_id
// is longer than 1024 bytes"); none when every one fits. Asked before anything is looked up,
// kept or logged.
std::optional<grpc::Status> oversized(std::initializer_list<ClientField> fields);

}  // namespace velmarin::services

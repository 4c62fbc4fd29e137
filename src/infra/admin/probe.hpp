#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "infra/admin/http.hpp"

namespace velmarin::infra::admin {

// One HTTP/1.1 GET of `path` on a new connection to `address`: the status of the answer, or why
// there was none. Gives up after `limit`, with "no answer within <limit> s".
std::expected<std::uint16_t, std::string> probe_http_status(const PeerAddress& address,
                                                            std::string_view path,
                                                            std::chrono::seconds limit);

// The status of a whole answer: its second word as a 16-bit decimal number, or the error
// "not an HTTP response: " and the answer's first 60 characters.
std::expected<std::uint16_t, std::string> answer_status(std::string_view answer);

}  // namespace velmarin::infra::admin

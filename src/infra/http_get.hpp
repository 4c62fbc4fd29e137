#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

// One small GET: a manifest from the object store, the release check's answer. Bodies are short
// and read whole into memory, so their size is bounded before anything is kept.
namespace velmarin::infra {

struct HttpAnswer {
    int status = 0;
    std::string body;  // only for a status in 200-299
};

// A bare GET of `url` (no query, body or header of ours), redirects followed to HTTP(S) only,
// the whole exchange within `timeout`. Fails with the HTTP client's own text when the address
// does not parse, the connection fails, the time runs out or `stop` is requested, and with
// "<url> answered with more than <largest> bytes" for a longer successful body.
std::expected<HttpAnswer, std::string> http_get(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                std::size_t largest, std::stop_token stop = {});

}  // namespace velmarin::infra

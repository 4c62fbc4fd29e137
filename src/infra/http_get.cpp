/*
 * Performs one blocking GET through libcurl and keeps the body in memory up to a given size.
 * http_get puts an Exchange on its stack and hands its address to two callbacks: on_body collects
 * the answer and on_tick watches for a stop request. Either callback can end the transfer early,
 * so what the caller gets is decided afterwards from the size flag, the status and curl's code, in
 * that order.
 */
#include "infra/http_get.hpp"


#include "infra/transfer.hpp"
#include "libcurl/library.hpp"

namespace velmarin::infra {

namespace {

struct Exchange {
    const libcurl::Library* lib = nullptr;
    CURL* curl = nullptr;
    std::size_t largest = 0;
    std::stop_token stop;
    std::string body;
    bool too_long = false;
};

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// Returning less than the length offered makes curl end the transfer with CURLE_WRITE_ERROR, which
// is how both refusals here work.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    long status = 0;
    exchange->lib->easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) {
        return 0;  // the status is the answer; its body is not wanted
    }
    // The body never grows past the limit, so this subtraction cannot wrap, whereas adding the two
    // lengths could. With a limit of 10 and 8 bytes kept, a piece of 3 is refused and a piece of 2
    // still fits.
    if (length > exchange->largest - exchange->body.size()) {
        exchange->too_long = true;
        return 0;
    }
    exchange->body.append(data, length);
    return length;
}

// A nonzero answer makes curl abort the transfer, so a stop request takes effect at curl's next
// progress call rather than at once.
int on_tick(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(context)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::expected<HttpAnswer, std::string> http_get(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                std::size_t largest, std::stop_token stop) {
    auto made = libcurl::client();
    if (!made) {
        return std::unexpected(made.error());
    }
    const libcurl::Library& lib = *made->lib;
    CURL* curl = made->easy.get();
    Exchange exchange{.lib = &lib, .curl = curl, .largest = largest, .stop = std::move(stop)};
    char error_text[CURL_ERROR_SIZE] = {};
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    // Without this curl leaves the progress callback uncalled, and a stop request would go
    // unnoticed.
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_tick);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

    const CURLcode code = lib.easy_perform(curl);
    long status = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the code: an overlong body also ends in a write error, whose own text would
    // not tell the caller about the limit.
    if (exchange.too_long) {
        return std::unexpected(url + " answered with more than " + std::to_string(largest) +
                               " bytes");
    }
    // A refused body (a status outside 200-299) ends the transfer with a write error; the status
    // is then the answer.
    if (status > 0 && !is_success(status) && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
        return HttpAnswer{.status = static_cast<int>(status), .body = {}};
    }
    if (code != CURLE_OK) {
        // Curl does not fill the buffer for every failure, so the general text for the code stands
        // in when it is empty.
        return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                     : std::string(lib.easy_strerror(code)));
    }
    return HttpAnswer{.status = static_cast<int>(status), .body = std::move(exchange.body)};
}

}  // namespace velmarin::infra

/*
 * Sends GET and JSON POST requests over HTTP to a server on this machine, by loopback port or Unix
 * socket, through one reused libcurl handle. Opening prepares the header lists and the base
 * address; each request then sets its URL, method and headers, and a shared step sets the
 * remaining options, runs the transfer and hands back status and body. Because the handle and the
 * body buffer are shared by all requests of a client, it can serve just one request at a time. An
 * optional flag lets another thread end a running transfer.
 */
#include "llm/http_client.hpp"

#include <algorithm>
#include <utility>

#include "libcurl/library.hpp"

namespace velmarin::llm {

namespace {

// A reply larger than this is cut: no completion of a report comes near it.
constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

// libcurl treats a returned count other than the one offered as a write error, so the full count
// is returned even when bytes are dropped. With 10 bytes of room left and a 16384-byte chunk, 10
// are appended and the transfer goes on. The inner min keeps the subtraction from wrapping below
// zero.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<std::string*>(target);
    const std::size_t bytes = size * count;
    body.append(data, std::min(bytes, kReplyLimit - std::min(kReplyLimit, body.size())));
    return bytes;
}

// A non-zero result makes libcurl give up the transfer, which perform then reports as an error. A
// null pointer means that no flag was given.
int check_abort(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(abort);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

struct HttpClient::Handle {
    explicit Handle(libcurl::Client client) : lib(client.lib), curl(std::move(client.easy)) {}

    const libcurl::Library* lib;
    libcurl::Easy curl;
    // Stays null when there is no API key; libcurl accepts a null list both as a header option and
    // when freeing.
    curl_slist* get_headers = nullptr;
    curl_slist* json_headers = nullptr;
    std::string base;         // "http://127.0.0.1:<port>", or "http://localhost" on a socket
    std::string unix_socket;  // the socket's path, or empty
    std::string body;
    // Not owned: the flag must outlive every request made through this handle.
    const std::atomic<bool>* abort = nullptr;

    ~Handle() {
        curl.reset();  // before the header lists it was given
        lib->slist_free_all(get_headers);
        lib->slist_free_all(json_headers);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::open(HttpEndpoint endpoint,
                                                        const std::atomic<bool>* abort) {
    auto made = libcurl::client();
    if (!made) {
        return std::unexpected(made.error());
    }
    auto handle = std::make_unique<Handle>(std::move(*made));
    if (!endpoint.api_key.empty()) {
        const std::string authorization = "Authorization: Bearer " + endpoint.api_key;
        // The two lists are built separately, so each can be freed on its own; libcurl copies the
        // string, which may go out of scope afterwards.
        handle->get_headers = handle->lib->slist_append(nullptr, authorization.c_str());
        handle->json_headers = handle->lib->slist_append(nullptr, authorization.c_str());
        // Returning early leaks nothing, because the Handle destructor frees whichever list was
        // made.
        if (handle->get_headers == nullptr || handle->json_headers == nullptr) {
            return std::unexpected("the HTTP client could not be made");
        }
    }
    // The result is kept apart until it is checked: on failure append returns null and leaves the
    // old list alone, so json_headers must still point to it to be freed.
    auto* json = handle->lib->slist_append(handle->json_headers, "Content-Type: application/json");
    if (json == nullptr) {
        return std::unexpected("the HTTP client could not be made");
    }
    handle->json_headers = json;
    if (endpoint.unix_socket.empty()) {
        handle->base = "http://127.0.0.1:" + std::to_string(endpoint.port);
    } else {
        // With a socket the host name does not choose the destination; it only completes the URL
        // and the Host header.
        handle->base = "http://localhost";
        handle->unix_socket = endpoint.unix_socket.string();
    }
    handle->abort = abort;
    return HttpClient(std::move(handle));
}

// Expects the caller to have set URL, method and headers on the handle already.
std::expected<HttpReply, std::string> HttpClient::perform(std::chrono::milliseconds timeout) {
    const libcurl::Library& lib = *handle_->lib;
    CURL* curl = handle_->curl.get();
    handle_->body.clear();
    lib.easy_setopt(curl, CURLOPT_PROXY, "");
    // A null path clears the option, which sends the request over TCP.
    lib.easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH,
                    handle_->unix_socket.empty() ? nullptr : handle_->unix_socket.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // libcurl reads 0 as no time limit, so a spent or negative timeout, say -20 ms, is raised to 1
    // ms.
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(std::max<long>(timeout.count(), 1)));
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &handle_->body);
    // The progress callback runs only when NOPROGRESS is 0, so it is switched on just when there
    // is a flag to watch.
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, handle_->abort != nullptr ? 0L : 1L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_abort);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, handle_->abort);
    const CURLcode code = lib.easy_perform(curl);
    // Only transport failures, timeouts and aborts end here; a reply with status 503 is still a
    // reply and goes back to the caller.
    if (code != CURLE_OK) {
        return std::unexpected(std::string(lib.easy_strerror(code)));
    }
    long status = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{.status = status, .body = std::exchange(handle_->body, {})};
}

std::expected<HttpReply, std::string> HttpClient::get(std::string_view path,
                                                      std::chrono::milliseconds timeout) {
    const std::string url = handle_->base + std::string(path);
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_URL, url.c_str());
    // Also undoes the POST mode that an earlier post_json may have left on the reused handle.
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_HTTPGET, 1L);
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_HTTPHEADER, handle_->get_headers);
    return perform(timeout);
}

std::expected<HttpReply, std::string> HttpClient::post_json(std::string_view path,
                                                            const std::string& body,
                                                            std::chrono::milliseconds timeout) {
    const std::string url = handle_->base + std::string(path);
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_URL, url.c_str());
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so `body` must stay unchanged until
    // perform returns. The explicit size below lets it contain zero bytes.
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_POSTFIELDS, body.data());
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body.size()));
    handle_->lib->easy_setopt(handle_->curl.get(), CURLOPT_HTTPHEADER, handle_->json_headers);
    return perform(timeout);
}

}  // namespace velmarin::llm

#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

namespace velmarin::libcurl {

// The calls of libcurl this server makes.
struct Library {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// libcurl, opened and set up (curl_global_init) the first time a transfer asks for it, and kept
// from then on. It is not linked: a server that downloads nothing and has no formatting runtime
// to talk to never maps it, nor the libraries it brings (GnuTLS, Kerberos, LDAP, SSH, RTMP and
// theirs), about 6 MB resident in every process that links them. The loader's message when it
// cannot be opened; the next call tries again.
std::expected<const Library*, std::string> library();

// An easy handle, cleaned up by the library's own call.
using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;

// The library and a new easy handle of it.
struct Client {
    const Library* lib;
    Easy easy;
};

// "the HTTP client could not be made" when either cannot be had, with the loader's message when
// the library cannot be opened.
std::expected<Client, std::string> client();

}  // namespace velmarin::libcurl

#pragma once

#include <curl/curl.h>

#include <expected>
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
// theirs), some 4 MB resident in every process that links them. The loader's message when it
// cannot be opened; the next call tries again.
std::expected<const Library*, std::string> library();

}  // namespace velmarin::libcurl

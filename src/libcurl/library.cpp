/*
 * Loads libcurl at run time, resolves the functions listed in Library, and hands out easy handles
 * made through them. One table is shared by the whole process and filled under a lock by the first
 * caller that succeeds; a client carries a pointer to it beside its own handle.
 */
#include "libcurl/library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace velmarin::libcurl {
namespace {

// The soname of the libcurl 4 ABI, the one the headers describe.
constexpr const char* kSoname = "libcurl.so.4";

std::string loader_message(const char* fallback) {
    const char* message = dlerror();
    return message != nullptr ? message : fallback;
}

template <typename F>
bool find(void* handle, const char* name, F& function, std::string& error) {
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        error = loader_message("undefined symbol");
        return false;
    }
    function = reinterpret_cast<F>(address);
    return true;
}

std::expected<Library, std::string> open_library() {
    // Drops a message left by an earlier loader call, so that one read later belongs to this
    // attempt.
    dlerror();
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected(loader_message("libcurl could not be opened"));
    }
    Library library{};
    CURLcode (*global_init)(long) = nullptr;
    std::string error;
    // The chain stops at the first name that is missing, and `error` holds the message for that
    // one. global_init is needed only here and stays out of the table.
    if (!find(handle, "curl_global_init", global_init, error) ||
        !find(handle, "curl_easy_init", library.easy_init, error) ||
        !find(handle, "curl_easy_setopt", library.easy_setopt, error) ||
        !find(handle, "curl_easy_perform", library.easy_perform, error) ||
        !find(handle, "curl_easy_getinfo", library.easy_getinfo, error) ||
        !find(handle, "curl_easy_cleanup", library.easy_cleanup, error) ||
        !find(handle, "curl_easy_strerror", library.easy_strerror, error) ||
        !find(handle, "curl_slist_append", library.slist_append, error) ||
        !find(handle, "curl_slist_free_all", library.slist_free_all, error)) {
        dlclose(handle);
        return std::unexpected(error);
    }
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        dlclose(handle);
        return std::unexpected("libcurl could not be set up (code " +
                               std::to_string(static_cast<int>(code)) + ")");
    }
    // Kept open for the life of the process: handles and their callbacks outlive any caller.
    return library;
}

}  // namespace

std::expected<const Library*, std::string> library() {
    static std::mutex lock;
    static std::optional<Library> opened;
    // Held while the library is being opened, so two first callers cannot run curl_global_init at
    // the same time; the second waits its turn.
    const std::scoped_lock held(lock);
    if (!opened) {
        auto library = open_library();
        if (!library) {
            return std::unexpected(library.error());
        }
        // Only a success is stored, and it is never replaced, so the pointer returned below stays
        // valid after the lock is released.
        opened = *library;
    }
    return &*opened;
}

std::expected<Client, std::string> client() {
    const auto opened = library();
    if (!opened) {
        return std::unexpected("the HTTP client could not be made: " + opened.error());
    }
    Easy easy((*opened)->easy_init(), (*opened)->easy_cleanup);
    if (!easy) {
        return std::unexpected(std::string("the HTTP client could not be made"));
    }
    return Client{.lib = *opened, .easy = std::move(easy)};
}

}  // namespace velmarin::libcurl

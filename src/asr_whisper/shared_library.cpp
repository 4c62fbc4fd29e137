/*
 * Wraps a dlopen handle in a move-only owner, so that the reference the loader counts is matched
 * by one dlclose.
 */
#include "asr_whisper/shared_library.hpp"

#include <dlfcn.h>

namespace velmarin::asr {
namespace {

std::string loader_message(const char* fallback) {
    // dlerror clears the message as it returns it, so it is fetched once; it may be null, from
    // which no std::string can be built.
    const char* message = dlerror();
    return message != nullptr ? message : fallback;
}

}  // namespace

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& path) {
    // Clears an older error, so that a message read below belongs to this call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected(loader_message("the library could not be opened"));
    }
    return SharedLibrary(handle);
}

std::optional<SharedLibrary> SharedLibrary::loaded(const char* name) {
    // RTLD_NOLOAD still adds a reference when the library is present, so the returned owner has
    // its own dlclose to make.
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        return std::nullopt;
    }
    return SharedLibrary(handle);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    // A symbol whose address is null also counts as missing, with the fallback text if the loader
    // left no message.
    if (address == nullptr) {
        return std::unexpected(loader_message("undefined symbol"));
    }
    return address;
}

}  // namespace velmarin::asr

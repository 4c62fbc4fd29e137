#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmarin::asr {

// One dlopen'ed library (lazy binding, local symbols), closed when the last owner lets go.
class SharedLibrary {
  public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The loader's message on failure.
    static std::expected<SharedLibrary, std::string> open(const std::filesystem::path& path);

    // A library the process has loaded already (as a dependency of another), by its file name;
    // none when it is not loaded. Never loads it.
    static std::optional<SharedLibrary> loaded(const char* name);

    bool is_open() const { return handle_ != nullptr; }

    // The address of an exported symbol, or the loader's message.
    std::expected<void*, std::string> symbol(const char* name) const;

    template <typename F>
    std::expected<F, std::string> function(const char* name) const {
        auto address = symbol(name);
        if (!address) {
            return std::unexpected(address.error());
        }
        return reinterpret_cast<F>(*address);
    }

  private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace velmarin::asr

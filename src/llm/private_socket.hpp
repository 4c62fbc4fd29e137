#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmarin::llm {

// The longest path a Unix socket's address holds, its terminating zero left out.
inline constexpr std::size_t kSocketPathLimit = 107;

// Where one child listens: "llama.sock" in a directory made for that start alone, which only this
// server's user can enter (0700), under the data directory. A data directory whose path would make
// the socket's too long for an address has it under the system's directory for temporary files,
// in a directory just as private. The directory is removed with the object.
class PrivateSocket {
  public:
    // The text of a failure is the system's, for the log and the caller.
    static std::expected<PrivateSocket, std::string> make(const std::filesystem::path& data_dir);
    // Removes the directories of this kind that servers which are gone left behind (a server that
    // was killed cannot remove its own): one whose server is alive, or whose socket still answers,
    // stays.
    static void remove_stale(const std::filesystem::path& data_dir);

    PrivateSocket(PrivateSocket&& other) noexcept;
    PrivateSocket& operator=(PrivateSocket&& other) noexcept;
    PrivateSocket(const PrivateSocket&) = delete;
    PrivateSocket& operator=(const PrivateSocket&) = delete;
    ~PrivateSocket();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }
    // Whether the child has made its socket.
    bool exists() const;

  private:
    PrivateSocket(std::filesystem::path dir, std::filesystem::path path)
        : dir_(std::move(dir)), path_(std::move(path)) {}

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

}  // namespace velmarin::llm

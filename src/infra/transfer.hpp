#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

// Moving one published file (a model, an installer) into a partial file on local disk, resuming
// what an earlier attempt left there. Nothing here checks, renames or deletes what it fetched: the
// callers know the checksum and decide.
namespace velmarin::infra {

struct TransferError {
    enum class Kind { Network, Io, Cancelled };
    Kind kind = Kind::Network;
    std::string text;  // Network, Io

    static TransferError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static TransferError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static TransferError cancelled() { return {Kind::Cancelled, {}}; }
    friend bool operator==(const TransferError&, const TransferError&) = default;
};
// "the download failed: <text>", the text alone, or "cancelled".
std::string to_string(const TransferError& error);

// What one fetch is about.
struct Artefact {
    std::string label;              // how logs name it (a model's id)
    std::string file_name;          // its name in a directory source
    std::vector<std::string> urls;  // tried first to last
    // The size the publisher announced: the progress total, and the most a fetch writes.
    std::uint64_t size_bytes = 0;
};

// Bytes done and the expected total; called on the fetching thread, so it must return quickly.
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The settings every HTTP fetch shares: a 30 s limit on connecting and no other, so a slow but
// live multi-gigabyte download is never cut off.
struct HttpClient {
    long connect_timeout_ms = 30'000;
    // A file of the certificate authorities to trust instead of the system's; empty for the
    // system's. Tests name the authority of their own loopback origin here.
    std::filesystem::path trusted_authorities;
};

// Where artefacts come from: a directory holding them under their file names (an offline
// bundle), or each artefact's own URLs over HTTP(S).
class Source {
  public:
    static Source http(HttpClient client = {});
    static Source directory(std::filesystem::path dir);

    // Fills `partial` with the whole artefact, resuming from what it holds when the origin allows.
    // A directory source copies the file over `partial` and does not watch `cancel`.
    std::expected<void, TransferError> fetch(const Artefact& artefact,
                                             const std::filesystem::path& partial,
                                             const TransferProgress& progress,
                                             std::stop_token cancel) const;

    // The bundle directory of a directory source; nullptr for HTTP.
    const std::filesystem::path* directory_path() const {
        return std::get_if<std::filesystem::path>(&where_);
    }

  private:
    explicit Source(std::variant<std::filesystem::path, std::shared_ptr<const HttpClient>> where)
        : where_(std::move(where)) {}

    std::variant<std::filesystem::path, std::shared_ptr<const HttpClient>> where_;
};

// The SHA-256 of a file's contents as 64 lowercase hexadecimal characters.
std::expected<std::string, TransferError> sha256_file(const std::filesystem::path& path);

// The file's length (links followed); 0 when it cannot be read, a missing file included.
std::uint64_t file_len_or_zero(const std::filesystem::path& path);

}  // namespace velmarin::infra

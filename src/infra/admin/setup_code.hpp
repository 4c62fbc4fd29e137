#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmarin::infra::admin {

// The code a first administrator password claim over the web must carry. It is kept in a file
// only someone on the server can read, so reaching the admin port first is not enough to take
// over a new deployment.
class SetupCode {
  public:
    static constexpr std::string_view kFileName = "admin-setup-code";

    // Reuses the file in `data_dir` when it is a regular 0600 file of ours holding a code, else
    // makes a new one (128 random bits as 32 lowercase hexadecimal characters). The error is the
    // system's text.
    static std::expected<SetupCode, std::string> make_or_reuse(
        const std::filesystem::path& data_dir);
    // Removes the file, if there is one; a password exists, so no code is needed any more.
    static void remove(const std::filesystem::path& data_dir);

    const std::filesystem::path& path() const { return path_; }
    // Compared without early exit.
    bool matches(std::string_view offered) const;

  private:
    SetupCode(std::filesystem::path path, std::string code)
        : path_(std::move(path)), code_(std::move(code)) {}

    std::filesystem::path path_;
    std::string code_;
};

}  // namespace velmarin::infra::admin

#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "app/port/relay.hpp"

namespace velmarin::infra {

// The files of held audio in `<data dir>/relay`: "<row id>.bin" per held take, plus the upload
// files of takes still arriving ("upload-<random>.part"), which never look like a take's file.
// Holds no lock and keeps no file open between calls; callers keep to one writer per file.
class RelayBlobDirectory final : public app::RelayAudioBlobs {
  public:
    // Makes the directory (private to this user) if it is missing and removes the upload files
    // that an earlier run left behind. The error carries the operating system's text alone.
    static std::expected<std::shared_ptr<RelayBlobDirectory>, domain::StoreError> create(
        const std::filesystem::path& data_dir);

    Result<void> write(std::int64_t id, std::span<const std::uint8_t> bytes) override;
    Result<std::vector<std::uint8_t>> read(std::int64_t id, std::uint64_t offset,
                                           std::size_t len) override;
    Result<void> delete_blob(std::int64_t id) override;
    Result<std::uint64_t> size(std::int64_t id) override;

    Result<std::string> start_upload() override;
    Result<void> append_upload(const std::string& upload,
                               std::span<const std::uint8_t> bytes) override;
    Result<void> flush_upload(const std::string& upload) override;
    Result<void> commit_upload(const std::string& upload, std::int64_t id) override;
    void discard_upload(const std::string& upload) override;

    Result<std::unique_ptr<app::TakeFile>> open_take(std::int64_t id) override;
    Result<std::vector<std::int64_t>> take_ids() override;

    const std::filesystem::path& directory() const { return dir_; }

  private:
    explicit RelayBlobDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path take_path(std::int64_t id) const;
    // Only names this directory made itself are accepted, so no caller can reach another file.
    std::expected<std::filesystem::path, domain::StoreError> upload_path(
        const std::string& upload) const;

    std::filesystem::path dir_;
};

}  // namespace velmarin::infra

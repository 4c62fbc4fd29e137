#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/port/relay.hpp"

namespace velmarin::infra {

// How an upload's bytes reach the disk. Each `window` of an upload is started for the disk as soon
// as it is whole, and the window before it is waited for, so the flush at a take's end has at
// most two windows left and the device never holds a whole take of one workstation in front of
// the small syncs of the others (a sign-in's database commit waited behind 200 MiB at a take's
// end). A window of 4 MiB is waited for about 20 ms of a take's arrival after it was started, so a
// lone take keeps its pace (with 1 MiB it took 1.2 times as long). The calls are the system's own;
// a test may watch them.
struct TakeDiskCalls {
    // sync_file_range(2): the range from `offset`, `bytes` long, with its flags.
    std::function<int(int fd, std::int64_t offset, std::int64_t bytes, unsigned flags)> sync_range;
    std::function<int(int fd)> data_sync;
    std::function<int(int fd)> sync;
    std::uint64_t window = std::uint64_t{4} << 20;

    static TakeDiskCalls system();
};

// The files of held audio in `<data dir>/relay`: "<row id>.bin" per held take, plus the upload
// files of takes still arriving ("upload-<random>.part"), which never look like a take's file.
// Holds no lock and keeps no file open between calls; callers keep to one writer per file.
class RelayBlobDirectory final : public app::RelayAudioBlobs {
  public:
    // Makes the directory (private to this user) if it is missing and removes the upload files
    // that an earlier run left behind. The error carries the operating system's text alone.
    static std::expected<std::shared_ptr<RelayBlobDirectory>, domain::StoreError> create(
        const std::filesystem::path& data_dir, TakeDiskCalls disk = TakeDiskCalls::system());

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
    RelayBlobDirectory(std::filesystem::path dir, TakeDiskCalls disk)
        : dir_(std::move(dir)), disk_(std::move(disk)) {}
    std::filesystem::path take_path(std::int64_t id) const;
    // Starts for the disk each window that bytes `from` to `to` just completed, and waits for
    // the window before each.
    Result<void> write_back(int fd, std::uint64_t from, std::uint64_t to) const;
    // Only names this directory made itself are accepted, so no caller can reach another file.
    std::expected<std::filesystem::path, domain::StoreError> upload_path(
        const std::string& upload) const;

    std::filesystem::path dir_;
    TakeDiskCalls disk_;
};

}  // namespace velmarin::infra

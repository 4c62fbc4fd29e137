#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "app/port/disk_space.hpp"
#include "app/port/model_provisioner.hpp"
#include "domain/errors.hpp"
#include "infra/transfer.hpp"

namespace velmarin::infra {

// Keeps the catalogue's model files in one directory: fetches a model through its one source
// into "<file_name>.part", checks the free space first and the SHA-256 before the file takes its
// name, unpacks archive models, and sweeps what interrupted transfers left behind.
//
// One transfer per model and directory: a second install (or fetch_file) of a model whose
// transfer runs joins it instead of writing the same partial file, sees its progress from then
// on and gets its result; the transfer stops only once every caller has cancelled.
class Provisioner final : public app::ModelProvisioner {
  public:
    // Over `root`, fetching from the network.
    explicit Provisioner(std::filesystem::path root);
    // `space` answers how much of the volume may still be written.
    Provisioner(std::filesystem::path root, Source source,
                std::shared_ptr<const app::DiskSpace> space);

    std::expected<void, domain::ProvisionError> install(const app::CatalogueEntry& entry,
                                                        app::ProgressCallback progress,
                                                        std::stop_token cancel) override;
    std::expected<bool, domain::ProvisionError> verify(const app::CatalogueEntry& entry) override;
    std::expected<std::uint64_t, domain::ProvisionError> remove(
        const app::CatalogueEntry& entry) override;
    std::uint64_t partial_bytes(const app::CatalogueEntry& entry) override;

    // Makes sure the entry's published file lies verified in the directory, unpacking nothing
    // (what an offline bundle carries).
    std::expected<void, domain::ProvisionError> fetch_file(const app::CatalogueEntry& entry,
                                                           app::ProgressCallback progress,
                                                           std::stop_token cancel);

    // Deletes unpacking directories, partial files no entry names and partial files untouched
    // for more than 30 days; gives the bytes reclaimed. Links are deleted as links.
    std::uint64_t sweep_interrupted(std::span<const app::CatalogueEntry> entries) const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path part_path(const app::CatalogueEntry& entry) const;

  private:
    enum class Operation { Install, FetchFile };
    using Reporter = std::function<void(app::InstallProgress)>;

    std::expected<void, domain::ProvisionError> shared(Operation operation,
                                                       const app::CatalogueEntry& entry,
                                                       app::ProgressCallback progress,
                                                       std::stop_token cancel);
    std::expected<void, domain::ProvisionError> run_install(const app::CatalogueEntry& entry,
                                                            const Reporter& report,
                                                            std::stop_token cancel);
    std::expected<void, domain::ProvisionError> run_fetch_file(const app::CatalogueEntry& entry,
                                                               const Reporter& report,
                                                               std::stop_token cancel);
    // The offset to resume from, after a partial file long enough to be whole was hashed: a match
    // needs no download (nullopt), a mismatch is deleted and fetched again from 0.
    std::expected<std::optional<std::uint64_t>, domain::ProvisionError> resume_offset(
        const app::CatalogueEntry& entry) const;
    std::expected<void, domain::ProvisionError> check_free_space(const app::CatalogueEntry& entry,
                                                                 std::uint64_t offset) const;
    std::expected<void, domain::ProvisionError> download(const app::CatalogueEntry& entry,
                                                         const Reporter& report,
                                                         std::stop_token cancel) const;
    // Hashes the partial file; a mismatch deletes it.
    std::expected<void, domain::ProvisionError> check_partial(const app::CatalogueEntry& entry,
                                                              const Reporter& report) const;
    std::expected<void, domain::ProvisionError> unpack_archive(const app::CatalogueEntry& entry,
                                                               const std::string& directory) const;

    std::filesystem::path root_;
    Source source_;
    std::shared_ptr<const app::DiskSpace> space_;
};

// The bytes a directory entry takes: a regular file's length, a directory's entries summed, 0
// for links and anything unreadable; links are never followed.
std::uint64_t entry_size(const std::filesystem::path& path);

}  // namespace velmarin::infra

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/client_updates.hpp"
#include "app/sync/named_lock.hpp"
#include "infra/clients/manifest.hpp"
#include "infra/transfer.hpp"

namespace velmarin::infra {

// What every installers component is made from besides its sources.
struct ClientInstallersSettings {
    std::filesystem::path data_dir;  // installers are kept in "clients" under it
    std::string release_key;         // 64 hexadecimal characters
    std::string installers_base = std::string(kInstallersBase);
    std::uint32_t protocol_major = kProtocolMajor;
};

// The practice server's keeper of workstation installers. An installer is handed out only when a
// manifest signed by the release key describes it and its bytes hash to what the manifest names,
// so nobody who can merely write into a source directory decides what runs on the workstations.
// It holds one offered release per platform, remembers which files it has hashed right, and
// `refresh` brings both up to date from its sources, newest release first.
//
// A file once found right is trusted again without reading only while its size, modification
// time and inode stay as they were; a file changed or removed on disk is hashed again.
class ClientInstallers final : public app::ClientReleases {
  public:
    static std::shared_ptr<ClientInstallers> from_directory(ClientInstallersSettings settings,
                                                            std::filesystem::path dir);
    static std::shared_ptr<ClientInstallers> from_directory_and_bucket(
        ClientInstallersSettings settings, std::filesystem::path dir);
    static std::shared_ptr<ClientInstallers> from_bucket(ClientInstallersSettings settings);
    static std::shared_ptr<ClientInstallers> without_sources(ClientInstallersSettings settings);

    // Set once at start, before the component is shared: `refresh` asks it whether the bucket
    // may be asked.
    void with_update_policy(std::shared_ptr<app::UpdatePolicy> policy);

    std::vector<app::ClientInstaller> offered() override;
    std::optional<app::ClientInstaller> installer(domain::Platform platform) override;
    void refresh(std::stop_token stop) override;

    const std::filesystem::path& installers_dir() const { return installers_dir_; }

  private:
    // What tells a file apart from the one that was hashed.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    static FileIdentity identity_of(const struct stat& facts);
    struct VerifiedFile {
        std::filesystem::path path;
        FileIdentity identity;
    };
    struct Candidate {
        app::ClientRelease release;
        std::string text;  // the manifest as found, kept when its release is offered
        bool carried = false;
    };

    ClientInstallers(ClientInstallersSettings settings, std::vector<Source> sources);

    void restore_kept_manifests();
    std::expected<app::ClientRelease, ManifestError> read_manifest(std::string_view text,
                                                                   domain::Platform platform) const;
    std::filesystem::path final_path(const app::ClientRelease& release) const;
    app::ClientInstaller locate_installer(app::ClientRelease release);
    bool verify_installer(const app::ClientRelease& release, const std::filesystem::path& path);
    std::optional<FileIdentity> hashes_right(const app::ClientRelease& release,
                                             const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> verified_path(const std::string& sha256);
    void record_verified(const app::ClientRelease& release, const std::filesystem::path& path,
                         FileIdentity identity);

    bool has_bucket() const;
    void refresh_platform(const std::vector<const Source*>& usable, domain::Platform platform,
                          std::stop_token stop);
    std::expected<std::optional<std::string>, std::string> manifest_from(
        const Source& source, domain::Platform platform, std::stop_token stop) const;
    bool should_replace(const Candidate& candidate, const app::ClientRelease& offered) const;
    std::expected<void, std::string> fetch_installer(const app::ClientRelease& release,
                                                     const std::vector<const Source*>& usable,
                                                     std::stop_token stop);
    bool take_complete_partial(const app::ClientRelease& release,
                               const std::filesystem::path& partial);
    void keep_manifest(domain::Platform platform, const std::string& text);
    void sweep();

    std::filesystem::path installers_dir_;
    std::vector<Source> sources_;
    std::string installers_base_;
    std::vector<std::uint8_t> release_key_;
    std::shared_ptr<app::UpdatePolicy> policy_;
    app::Guarded<std::map<domain::Platform, app::ClientRelease>> offered_;
    app::Guarded<std::map<std::string, VerifiedFile>> verified_;
    std::uint32_t protocol_major_;
};

}  // namespace velmarin::infra

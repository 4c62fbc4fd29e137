/*
 * Finds workstation installers in directories or a bucket, verifies them and keeps track of which
 * release each platform is offered. A refresh reads the manifests, orders the verified ones by
 * version, brings the chosen installer into the data directory, then keeps its manifest and
 * changes the offer; a sweep removes installers no longer offered. Queries copy the offer and
 * return a path only for a file whose digest matched. Two locked maps are shared: releases by
 * platform, and verified files by digest. Slow disk and network work runs on copies, outside those
 * locks.
 */
#include "infra/clients.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "domain/http_status.hpp"
#include "domain/log.hpp"
#include "domain/utf8.hpp"
#include "domain/version.hpp"
#include "infra/http_get.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_infra::clients";
constexpr std::string_view kOfferedLock = "the offered client releases";
constexpr std::string_view kVerifiedLock = "the verified client installers";
constexpr std::chrono::seconds kManifestTimeout{30};
// Restoring and refreshing both walk this list, so a platform left out of it is never offered
// anything.
constexpr std::array kPlatforms = {domain::Platform::Windows, domain::Platform::Macos};

std::string platform_text(domain::Platform platform) {
    return std::string(domain::to_string(platform));
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// A file read whole, but never more than a manifest can be: a longer one is cut here and then
// refused by the verification. Nothing when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_small_file(
    const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // The stream does not keep the reason for a failed open, so errno is read before another
        // call can change it.
        const int error = errno;
        if (error == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(path.string() + ": " + system_text(error));
    }
    // The one extra byte tells a file of exactly the largest size from a longer one: the longer
    // one fills the buffer and is then over the limit.
    std::string text(kLargestManifest + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early sets the eof and fail bits but not bad, so a short file is no error
    // here. gcount then gives its true length.
    if (file.bad()) {
        return std::unexpected(path.string() + ": the file could not be read");
    }
    text.resize(static_cast<std::size_t>(file.gcount()));
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// Device and inode reveal a file that was replaced; size and time reveal one rewritten in place.
// The time is joined into one number: 5 s and 20 ns become 5,000,000,020.
ClientInstallers::FileIdentity ClientInstallers::identity_of(const struct stat& facts) {
    return FileIdentity{
        .device = facts.st_dev,
        .inode = facts.st_ino,
        .size = static_cast<std::uint64_t>(facts.st_size),
        .modified_ns =
            static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec,
    };
}

ClientInstallers::ClientInstallers(ClientInstallersSettings settings, std::vector<Source> sources)
    : installers_dir_(settings.data_dir / "clients"),
      sources_(std::move(sources)),
      installers_base_(std::move(settings.installers_base)),
      release_key_(release_key(settings.release_key)),
      protocol_major_(settings.protocol_major) {
    // Verifying a kept manifest needs the key, the protocol number, the base address and the
    // directory, so this runs after they are all set.
    restore_kept_manifests();
}

std::shared_ptr<ClientInstallers> ClientInstallers::from_directory(
    ClientInstallersSettings settings, std::filesystem::path dir) {
    std::vector<Source> sources;
    sources.push_back(Source::directory(std::move(dir)));
    return std::shared_ptr<ClientInstallers>(
        new ClientInstallers(std::move(settings), std::move(sources)));
}

// Sources are asked in the order they are added. With the directory first, an installer found
// there spares the download from the bucket.
std::shared_ptr<ClientInstallers> ClientInstallers::from_directory_and_bucket(
    ClientInstallersSettings settings, std::filesystem::path dir) {
    std::vector<Source> sources;
    sources.push_back(Source::directory(std::move(dir)));
    sources.push_back(Source::http());
    return std::shared_ptr<ClientInstallers>(
        new ClientInstallers(std::move(settings), std::move(sources)));
}

std::shared_ptr<ClientInstallers> ClientInstallers::from_bucket(ClientInstallersSettings settings) {
    std::vector<Source> sources;
    sources.push_back(Source::http());
    return std::shared_ptr<ClientInstallers>(
        new ClientInstallers(std::move(settings), std::move(sources)));
}

// Kept manifests are still restored and installers already in place still handed out; only
// fetching a missing one fails.
std::shared_ptr<ClientInstallers> ClientInstallers::without_sources(
    ClientInstallersSettings settings) {
    return std::shared_ptr<ClientInstallers>(new ClientInstallers(std::move(settings), {}));
}

// The pointer is not guarded by a lock, so it has to be set before another thread can run a
// refresh. Without a policy, the bucket may be asked.
void ClientInstallers::with_update_policy(std::shared_ptr<app::UpdatePolicy> policy) {
    policy_ = std::move(policy);
}

// What was offered before a restart is offered again at once; a kept manifest that no longer
// verifies (another key, another protocol) is simply not taken, without a word.
void ClientInstallers::restore_kept_manifests() {
    for (const auto platform : kPlatforms) {
        auto text = read_small_file(installers_dir_ / manifest_file_name(platform));
        if (!text || !*text || !domain::is_valid_utf8(**text)) {
            continue;
        }
        // Only the manifest is checked again here. Whether its installer is present is found out
        // when the offer is asked for, so a release may be restored without its file.
        auto release = read_manifest(**text, platform);
        if (release) {
            auto offered = app::lock_or_recover(offered_, kOfferedLock);
            (*offered)[platform] = std::move(*release);
        }
    }
}

std::expected<app::ClientRelease, ManifestError> ClientInstallers::read_manifest(
    std::string_view text, domain::Platform platform) const {
    return verify_client_manifest(text, release_key_, platform, protocol_major_, installers_base_);
}

std::filesystem::path ClientInstallers::final_path(const app::ClientRelease& release) const {
    return installers_dir_ / release.file_name;
}

// The releases are copied under the lock and located after it is let go, because locating one may
// hash a whole installer and would hold up everyone else.
std::vector<app::ClientInstaller> ClientInstallers::offered() {
    std::vector<app::ClientRelease> releases;
    {
        auto offered = app::lock_or_recover(offered_, kOfferedLock);
        for (const auto& [platform, release] : *offered) {
            releases.push_back(release);
        }
    }
    std::vector<app::ClientInstaller> installers;
    for (auto& release : releases) {
        installers.push_back(locate_installer(std::move(release)));
    }
    return installers;
}

// None means that no release is known for the platform. A known release whose file is missing or
// wrong comes back with an empty path instead.
std::optional<app::ClientInstaller> ClientInstallers::installer(domain::Platform platform) {
    std::optional<app::ClientRelease> release;
    {
        auto offered = app::lock_or_recover(offered_, kOfferedLock);
        if (auto found = offered->find(platform); found != offered->end()) {
            release = found->second;
        }
    }
    if (!release) {
        return std::nullopt;
    }
    return locate_installer(std::move(*release));
}

// A recorded file costs one stat; without a valid record the file is hashed in full, and a match
// is recorded for the next call.
app::ClientInstaller ClientInstallers::locate_installer(app::ClientRelease release) {
    if (auto path = verified_path(release.sha256)) {
        return app::ClientInstaller{.release = std::move(release), .path = std::move(path)};
    }
    auto path = final_path(release);
    if (!verify_installer(release, path)) {
        return app::ClientInstaller{.release = std::move(release), .path = std::nullopt};
    }
    return app::ClientInstaller{.release = std::move(release), .path = std::move(path)};
}

bool ClientInstallers::verify_installer(const app::ClientRelease& release,
                                        const std::filesystem::path& path) {
    const auto identity = hashes_right(release, path);
    if (!identity) {
        return false;
    }
    // Only a file at its final place is remembered; one elsewhere is checked but leaves no record.
    // The comparison is on the normalised text of the paths, so "clients/./a" equals "clients/a",
    // but links are not resolved.
    if (path.lexically_normal() == final_path(release).lexically_normal()) {
        record_verified(release, path, *identity);
    }
    return true;
}

// The file's identity is taken before it is read, so a file changed while it was hashed no longer
// matches what is recorded and is hashed again next time.
std::optional<ClientInstallers::FileIdentity> ClientInstallers::hashes_right(
    const app::ClientRelease& release, const std::filesystem::path& path) const {
    struct stat facts {};
    // A directory or device under the installer's name is turned away before anything tries to
    // hash it.
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return std::nullopt;
    }
    const auto identity = identity_of(facts);
    const auto hash = sha256_file(path);
    if (!hash || *hash != release.sha256) {
        return std::nullopt;
    }
    return identity;
}

std::optional<std::filesystem::path> ClientInstallers::verified_path(const std::string& sha256) {
    std::optional<VerifiedFile> recorded;
    {
        auto verified = app::lock_or_recover(verified_, kVerifiedLock);
        if (auto found = verified->find(sha256); found != verified->end()) {
            recorded = found->second;
        }
    }
    if (!recorded) {
        return std::nullopt;
    }
    // The record was copied, so the lock is not held during this stat. A file that is gone, is no
    // longer a regular file or has another identity loses its record below.
    struct stat facts {};
    const bool unchanged = ::stat(recorded->path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
                           identity_of(facts) == recorded->identity;
    if (unchanged) {
        return recorded->path;
    }
    // Another thread may have verified a new file and recorded it in the meantime. The record is
    // erased only if it still has the identity that was found stale.
    auto verified = app::lock_or_recover(verified_, kVerifiedLock);
    if (auto found = verified->find(sha256);
        found != verified->end() && found->second.identity == recorded->identity) {
        verified->erase(found);
    }
    return std::nullopt;
}

// Records are keyed by digest, so a file verified again replaces its older record instead of
// adding a second one.
void ClientInstallers::record_verified(const app::ClientRelease& release,
                                       const std::filesystem::path& path, FileIdentity identity) {
    auto verified = app::lock_or_recover(verified_, kVerifiedLock);
    (*verified)[release.sha256] = VerifiedFile{.path = path, .identity = identity};
}

// A source without a directory path is the bucket.
bool ClientInstallers::has_bucket() const {
    return std::ranges::any_of(sources_,
                               [](const Source& source) { return !source.directory_path(); });
}

void ClientInstallers::refresh(std::stop_token stop) {
    std::error_code error;
    std::filesystem::create_directories(installers_dir_, error);
    if (error) {
        log::warn(kTarget,
                  "the client installers cannot be stored; workstations will not be offered an "
                  "update",
                  {{"directory", installers_dir_.string()}, {"error", error.message()}});
        return;
    }
    // The policy is asked once for each refresh, so both platforms are treated alike even if the
    // setting changes midway.
    const bool may_ask_bucket = !policy_ || policy_->check_for_updates();
    if (!may_ask_bucket && has_bucket()) {
        log::debug(kTarget,
                   "update checks are off, so the bucket is not asked for workstation installers");
    }
    // Directories are read even when update checks are off, since that asks nothing of the
    // network. The pointers aim into sources_, which must not change while they are in use.
    std::vector<const Source*> usable;
    for (const auto& source : sources_) {
        if (may_ask_bucket || source.directory_path()) {
            usable.push_back(&source);
        }
    }
    for (const auto platform : kPlatforms) {
        if (stop.stop_requested()) {
            return;
        }
        refresh_platform(usable, platform, stop);
    }
    // Runs after both platforms have settled their offers, or it could remove an installer about
    // to be offered. A stop seen in the loop above skips it.
    sweep();
}

// There are three outcomes: an error when the source could not be read, an empty optional when it
// answered but has no manifest, and the text. refresh_platform relies on the difference to choose
// how loudly it logs.
std::expected<std::optional<std::string>, std::string> ClientInstallers::manifest_from(
    const Source& source, domain::Platform platform, std::stop_token stop) const {
    const auto name = manifest_file_name(platform);
    if (const auto* dir = source.directory_path()) {
        auto text = read_small_file(*dir / name);
        if (!text) {
            return std::unexpected(std::move(text).error());
        }
        if (*text && !domain::is_valid_utf8(**text)) {
            return std::unexpected((*dir / name).string() + " is not UTF-8 text");
        }
        return text;
    }
    const auto address = installers_base_ + "/" + name;
    auto answer = http_get(address, kManifestTimeout, kLargestManifest, std::move(stop));
    if (!answer) {
        return std::unexpected(std::move(answer).error());
    }
    // Some object stores answer 403 instead of 404 for an object that does not exist, so both
    // count as nothing published.
    if (answer->status == 404 || answer->status == 403) {
        return std::optional<std::string>();
    }
    if (answer->status < 200 || answer->status >= 300) {
        return std::unexpected(address + " answered " + domain::http_status_text(answer->status));
    }
    // Bytes that are not UTF-8 are replaced here, whereas a directory's file with such bytes is an
    // error. Either way, the text still has to pass the verification.
    return std::optional<std::string>(domain::lossy_utf8(answer->body));
}

// Takes the best candidate that may replace the current offer and whose installer can be put in
// place. The offer changes only after that, so a failed download leaves workstations with the
// release they already had.
void ClientInstallers::refresh_platform(const std::vector<const Source*>& usable,
                                        domain::Platform platform, std::stop_token stop) {
    const auto platform_name = platform_text(platform);
    std::optional<app::ClientRelease> offered;
    {
        auto guard = app::lock_or_recover(offered_, kOfferedLock);
        if (auto found = guard->find(platform); found != guard->end()) {
            offered = found->second;
        }
    }

    std::vector<Candidate> candidates;
    std::vector<std::string> failures;
    bool answered = false;
    for (const Source* source : usable) {
        auto text = manifest_from(*source, platform, stop);
        if (!text) {
            failures.push_back(std::move(text).error());
            continue;
        }
        // Set before the text is judged: a source with no manifest, or with one that is refused,
        // has still answered.
        answered = true;
        if (!*text) {
            continue;
        }
        auto release = read_manifest(**text, platform);
        if (!release) {
            log::warn(kTarget, "the client manifest was refused",
                      {{"platform", platform_name}, {"error", to_string(release.error())}});
            continue;
        }
        candidates.push_back(Candidate{.release = std::move(*release),
                                       .text = std::move(**text),
                                       .carried = source->directory_path() != nullptr});
    }
    // Another source that answered makes one that could not be read a minor matter.
    for (const auto& failure : failures) {
        log::emit(answered ? log::Level::Debug : log::Level::Warn, kTarget,
                  "the client manifest could not be read",
                  {{"platform", platform_name}, {"error", failure}});
    }
    if (answered && candidates.empty()) {
        log::debug(kTarget, "no client manifest is published for this platform",
                   {{"platform", platform_name}});
    }
    // Newest first, and the bucket before a directory at the same version. With 1.4.0 in the
    // bucket and 1.5.0 carried, the carried one leads; with 1.5.0 in both, the bucket's does.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        const auto first = domain::parse_version(a.release.version);
        const auto second = domain::parse_version(b.release.version);
        if (*first != *second) {
            return *first > *second;
        }
        return !a.carried && b.carried;
    });

    if (candidates.empty()) {
        // No manifest was usable, but the release already offered may lack its file, for instance
        // after a restart. This tries again to get it and returns at once if the file is in place.
        if (offered) {
            if (auto fetched = fetch_installer(*offered, usable, stop); !fetched) {
                log::debug(kTarget, "the client installer is still missing",
                           {{"platform", platform_name}, {"error", fetched.error()}});
            }
        }
        return;
    }

    std::optional<app::ClientRelease> fallback;
    for (const auto& candidate : candidates) {
        if (stop.stop_requested()) {
            return;
        }
        // A carried client older than the offer is ordinary once the bucket has moved on, so it is
        // logged at debug level; an older manifest from the bucket gets a warning.
        if (offered && !should_replace(candidate, *offered)) {
            if (candidate.carried) {
                log::debug(kTarget, "the carried client does not replace the one offered",
                           {{"platform", platform_name},
                            {"offered", offered->version},
                            {"carried", candidate.release.version}});
            } else {
                log::warn(kTarget, "an older client manifest was ignored",
                          {{"platform", platform_name},
                           {"offered", offered->version},
                           {"published", candidate.release.version}});
            }
            continue;
        }
        // A failure moves on to the next candidate. With 1.3.0 offered, 1.5.0 failing and 1.4.0
        // available, 1.4.0 is offered now and the next refresh can try 1.5.0 again.
        if (auto fetched = fetch_installer(candidate.release, usable, stop); !fetched) {
            log::warn(kTarget,
                      "the client installer could not be fetched; workstations will not be "
                      "offered it yet",
                      {{"platform", platform_name},
                       {"version", candidate.release.version},
                       {"error", fetched.error()}});
            // The candidates are sorted, so the first one to fail is also the preferred one.
            if (!fallback) {
                fallback = candidate.release;
            }
            continue;
        }
        // Written only once the installer is in place, so the next start normally restores a
        // release that can be handed out. It is also rewritten for an unchanged digest, since the
        // manifest's text may differ.
        keep_manifest(platform, candidate.text);
        if (!offered || offered->sha256 != candidate.release.sha256) {
            log::info(kTarget, "the client installer is ready to hand out",
                      {{"platform", platform_name}, {"version", candidate.release.version}});
        }
        auto guard = app::lock_or_recover(offered_, kOfferedLock);
        (*guard)[platform] = candidate.release;
        return;
    }
    // Workstations at least learn of the first release ever found, while its file is missing.
    if (!offered && fallback) {
        // This release is held in memory alone: its manifest is not kept, so after a restart it
        // has to be found again.
        auto guard = app::lock_or_recover(offered_, kOfferedLock);
        (*guard)[platform] = std::move(*fallback);
    }
}

bool ClientInstallers::should_replace(const Candidate& candidate,
                                      const app::ClientRelease& offered) const {
    const auto version = domain::parse_version(candidate.release.version);
    const auto offered_version = domain::parse_version(offered.version);
    // From here on, the candidate is at least as new as the offer; an older version or one that
    // does not parse has been turned down.
    if (!version || !offered_version || *version < *offered_version) {
        return false;
    }
    // Two versions may compare equal yet be spelled differently; that counts as another release
    // and replaces the offer.
    if (*version > *offered_version || candidate.release.version != offered.version) {
        return true;
    }
    // The same bytes are accepted again so that a manifest issued anew, with other sources for
    // example, takes effect.
    if (candidate.release.sha256 == offered.sha256) {
        return true;
    }
    // The same version built twice: the bucket's word wins over what was carried.
    return !candidate.carried || !has_bucket();
}

// Tries the cheapest way first: the installer already in place, then a finished partial file, then
// each source in turn. Success means the verified file stands at its final path.
std::expected<void, std::string> ClientInstallers::fetch_installer(
    const app::ClientRelease& release, const std::vector<const Source*>& usable,
    std::stop_token stop) {
    const auto final = final_path(release);
    // This hashes the file when no record vouches for it, so an installer with the wrong bytes
    // counts as missing and is replaced by the rename below.
    if (locate_installer(release).path) {
        return {};
    }
    // The partial file lies beside the final one, so the rename stays within one directory. Its
    // ".part" ending keeps the sweep away from it, which lets a later refresh carry on with it.
    const auto partial = installers_dir_ / (release.file_name + ".part");
    if (take_complete_partial(release, partial)) {
        return {};
    }
    // Tested only after the local steps, so a server without sources can still use a file it
    // already holds.
    if (usable.empty()) {
        return std::unexpected(
            std::string("this server has nowhere to fetch client installers from"));
    }
    const Artefact artefact{
        .label = platform_text(release.platform),
        .file_name = release.file_name,
        .urls = release.sources,
        .size_bytes = release.size_bytes,
    };
    // Each failure overwrites the one before, so the caller hears the reason of the last source
    // tried.
    std::string last;
    for (const Source* source : usable) {
        if (stop.stop_requested()) {
            return std::unexpected(std::string("cancelled"));
        }
        auto fetched = source->fetch(artefact, partial, {}, stop);
        if (!fetched) {
            last = to_string(fetched.error());
            // The HTTP source reports its own failures; a directory's is reported here alike.
            if (const auto* dir = source->directory_path()) {
                log::warn(
                    "velmarin_infra::transfer", "source failed, trying the next",
                    {{"artefact", artefact.label}, {"source", dir->string()}, {"error", last}});
            }
            continue;
        }
        // The hash is checked under the partial name, so unverified bytes never get the final one.
        // A mismatch removes the file, because resuming it would keep the wrong bytes.
        const auto identity = hashes_right(release, partial);
        std::error_code error;
        if (!identity) {
            std::filesystem::remove(partial, error);
            last = release.file_name + " does not match its checksum";
            continue;
        }
        std::filesystem::rename(partial, final, error);
        if (error) {
            last = error.message();
            continue;
        }
        // The identity was taken before the rename and still holds, since a rename keeps the
        // inode, size and modification time.
        record_verified(release, final, *identity);
        return {};
    }
    return std::unexpected(std::move(last));
}

// A partial file already as long as the release cannot be resumed: the origin has no byte after
// it to send, so it would fail the same way at every refill. It is either the whole installer,
// moved into place (true), or of no use, and removed.
bool ClientInstallers::take_complete_partial(const app::ClientRelease& release,
                                             const std::filesystem::path& partial) {
    // For a release of 1,000 bytes, a partial file of 999 is left to be resumed, while one of
    // 1,000 or 1,200 is judged here. A size of 0 gives nothing to compare with, so such a release
    // goes straight to the sources.
    if (release.size_bytes == 0 || file_len_or_zero(partial) < release.size_bytes) {
        return false;
    }
    std::error_code error;
    if (const auto identity = hashes_right(release, partial)) {
        const auto final = final_path(release);
        std::filesystem::rename(partial, final, error);
        if (!error) {
            record_verified(release, final, *identity);
            return true;
        }
    }
    // Reached when the hash is wrong or the rename failed. With the file gone, the fetch that
    // follows starts from the first byte.
    std::filesystem::remove(partial, error);
    return false;
}

// The text goes to a ".part" file that is then renamed over the kept one, so a write that fails
// halfway leaves the earlier manifest whole. Failure is only logged, because the offer in memory
// does not depend on it.
void ClientInstallers::keep_manifest(domain::Platform platform, const std::string& text) {
    const auto kept = installers_dir_ / manifest_file_name(platform);
    auto partial = kept;
    partial += ".part";
    std::string failure;
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << text;
        // Buffered text may reach the disk only on close, so the stream is tested after it.
        file.close();
        if (!file) {
            failure = partial.string() + " could not be written";
        }
    }
    if (failure.empty()) {
        std::error_code error;
        std::filesystem::rename(partial, kept, error);
        if (error) {
            failure = error.message();
        }
    }
    if (!failure.empty()) {
        log::warn(kTarget, "the client manifest could not be kept for the next start",
                  {{"platform", platform_text(platform)}, {"error", failure}});
    }
}

// Installers of releases no longer offered go; manifests, partial downloads and anything not
// named like an installer stay.
void ClientInstallers::sweep() {
    std::set<std::string> offered_names;
    {
        auto offered = app::lock_or_recover(offered_, kOfferedLock);
        for (const auto& [platform, release] : *offered) {
            offered_names.insert(release.file_name);
        }
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(installers_dir_, error);
    if (error) {
        return;
    }
    // The paths are collected first and removed afterwards, so the directory does not change while
    // it is being walked.
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : entries) {
        const auto name = domain::lossy_utf8(entry.path().filename().string());
        // The prefix is nine characters long. An installer such as "velmarin-1.4.0.exe" goes once
        // no offer names it, while "velmarin-1.4.0.exe.part" stays for a later resume.
        if (name.size() >= 9 && name.starts_with("velmarin-") && !name.ends_with(".part") &&
            !name.ends_with(".jwt") && !offered_names.contains(name)) {
            doomed.push_back(entry.path());
        }
    }
    for (const auto& path : doomed) {
        // remove gives false without an error when the file is already gone, so only a file really
        // removed here is logged.
        if (std::filesystem::remove(path, error) && !error) {
            log::info(kTarget, "swept a client installer from an earlier release",
                      {{"file", domain::lossy_utf8(path.filename().string())}});
        }
    }
}

}  // namespace velmarin::infra

/*
 * Drives ClientInstallers through refresh() and checks which release it then offers for Windows
 * and macOS. Releases are signed inside the test and reach it from a bucket on a test origin, from
 * a carried directory, or from both. What a refresh accepts ends up in the clients directory as a
 * manifest and an installer, with a .part file for an unfinished download, and a new object over
 * the same directory starts from what is kept there. The tests therefore arrange the sources
 * first, refresh, and then look at the offer, the files, the requests the origin recorded and the
 * captured log.
 */
#include "infra/clients.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "origin.hpp"
#include "release_signer.hpp"
#include "stand_ins.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/client_updates_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using app::testing::FakeLogSink;
using app::testing::FakeUpdatePolicy;
using domain::Platform;
using infra::ClientInstallers;
using ::testing::HasSubstr;
using velmarin::testing::InstallerBucket;
using velmarin::testing::Origin;
using velmarin::testing::ReleaseSigner;
using velmarin::testing::Route;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates an existing file, so writing the right bytes over a changed installer restores it
// completely.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that differ per version, long enough to be cut part way.
std::string installer_bytes(const std::string& version) {
    std::string bytes;
    // Stops at the first block that reaches 200,000 bytes, so the result is at least that long and
    // the cuts at 50,000 and 70,000 used below fall inside it. Versions of equal length, such as
    // 1.8.0 and 1.9.0, give texts of equal size.
    for (int i = 0; bytes.size() < 200'000; ++i) {
        bytes += "installer " + version + " block " + std::to_string(i) + "\n";
    }
    return bytes;
}

std::string file_name(const std::string& version) {
    return "velmarin-setup-" + version + ".exe";
}

// Gives a test its own directory tree, origin, signing key and log sink. Objects made by the
// helpers below share the data directory, which is how tests play a restart: they simply make a
// second one.
class Installers : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("velmarin-installers-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        // Creates just the carried directory. The data directory is left for the code under test
        // to make, and one test puts a file in its place.
        std::filesystem::create_directories(carried_dir());
        log_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path clients_dir() const { return data_dir() / "clients"; }
    std::filesystem::path carried_dir() const { return root_ / "installers"; }

    // Protocol major 1 is the value a manifest has to match; a later test signs one for 2 to see
    // it passed over.
    infra::ClientInstallersSettings settings() const {
        return {.data_dir = data_dir(),
                .release_key = signer_.public_key_hex(),
                .installers_base = bucket_.base(),
                .protocol_major = 1};
    }
    std::shared_ptr<ClientInstallers> bucket_only() {
        return ClientInstallers::from_bucket(settings());
    }
    std::shared_ptr<ClientInstallers> carried_and_bucket() {
        return ClientInstallers::from_directory_and_bucket(settings(), carried_dir());
    }
    std::shared_ptr<ClientInstallers> carried_only() {
        return ClientInstallers::from_directory(settings(), carried_dir());
    }

    // Signs for the very bytes that installer_bytes gives for this version. Tests that want a
    // mismatch have to serve or sign other bytes themselves.
    std::string manifest(const std::string& platform, const std::string& version) const {
        return signer_.manifest_for(platform, version, file_name(version),
                                    installer_bytes(version));
    }
    // Puts a manifest and its installer in the carried directory. The newline after the token is
    // deliberate input: it must not disturb the signature check, and it is expected again in the
    // kept copy.
    void carry(const std::string& platform, const std::string& version) {
        write_file(carried_dir() / ("velmarin-" + platform + "-thin.jwt"),
                   manifest(platform, version) + "\n");
        write_file(carried_dir() / file_name(version), installer_bytes(version));
    }
    // Publishing a version again replaces how its installer is answered, which is how tests repair
    // a broken download. The shape affects the installer alone; the manifest is served normally.
    void publish(const std::string& platform, const std::string& version, Route shape = {}) {
        bucket_.publish_manifest(platform, manifest(platform, version));
        bucket_.publish_installer(version, file_name(version), installer_bytes(version),
                                  std::move(shape));
    }
    std::size_t installer_requests(const std::string& version) const {
        return origin_.requests(bucket_.installer_path(version, file_name(version))).size();
    }

    // Gives the version that is named for the platform, whether or not its installer is on disk.
    static std::optional<std::string> offered_version(ClientInstallers& installers,
                                                      Platform platform) {
        auto found = installers.installer(platform);
        return found ? std::optional(found->release.version) : std::nullopt;
    }
    // Stricter than offered_version: a release may be named while its path is still empty, and
    // that counts as not available.
    static bool available(ClientInstallers& installers, Platform platform) {
        auto found = installers.installer(platform);
        return found && found->path.has_value();
    }
    std::vector<app::testing::LoggedEvent> events(std::string_view message) const {
        return log_->with_message(message);
    }

    std::filesystem::path root_;
    // The origin must stay declared before the bucket, which is built from it. Members are
    // initialised in declaration order and destroyed in reverse, so the origin also outlives the
    // bucket.
    Origin origin_;
    InstallerBucket bucket_{origin_};
    ReleaseSigner signer_;
    std::shared_ptr<FakeLogSink> log_;
};

TEST_F(Installers, NothingPublishedMeansNothingOfferedWhether403Or404) {
    bucket_.answer_manifest("windows", 403);
    // macos is not served at all: the origin answers 404.
    auto installers = bucket_only();
    installers->refresh({});

    EXPECT_TRUE(installers->offered().empty());
    const auto none = events("no client manifest is published for this platform");
    // One event for each platform, Windows first. Statuses 403 and 404 are treated alike, as
    // nothing published and not as a failed read.
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].field("platform"), "windows");
    EXPECT_EQ(none[1].field("platform"), "macos");
    EXPECT_TRUE(events("the client manifest could not be read").empty());
}

TEST_F(Installers, AFailingBucketIsAWarningOnlyWhenNoOtherSourceAnswered) {
    bucket_.answer_manifest("windows", 500);
    bucket_.answer_manifest("macos", 500);
    const auto address = bucket_.base() + "/velmarin-windows-thin.jwt";

    bucket_only()->refresh({});
    auto failed = events("the client manifest could not be read");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, domain::log::Level::Warn);
    EXPECT_EQ(failed[0].field("error"), address + " answered 500 Internal Server Error");

    // Starts an empty log, so the two warnings from the refresh above are not counted again below.
    log_ = FakeLogSink::install();
    carry("windows", "1.7.1");
    auto installers = carried_and_bucket();
    installers->refresh({});
    failed = events("the client manifest could not be read");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, domain::log::Level::Debug);
    EXPECT_EQ(failed[0].field("error"), address + " answered 500 Internal Server Error");
    // Nothing is carried for macOS, yet its failure is at debug level too: a carried directory
    // without a manifest counts as a source that answered.
    EXPECT_EQ(failed[1].level, domain::log::Level::Debug);  // the carried directory answered
    EXPECT_EQ(offered_version(*installers, Platform::Windows), "1.7.1");
    EXPECT_TRUE(available(*installers, Platform::Windows));
}

TEST_F(Installers, TheNewestReleaseWhoseInstallerArrivesIsOffered) {
    carry("windows", "1.7.1");
    auto installers = carried_and_bucket();
    installers->refresh({});
    ASSERT_EQ(offered_version(*installers, Platform::Windows), "1.7.1");

    // 1.9.0 is published but its installer cannot be fetched; 1.8.0 has come in the carried
    // directory meanwhile.
    carry("windows", "1.8.0");
    // The manifest for 1.9.0 is served normally and just the installer answers 500, so the release
    // is known to be newest but cannot be completed.
    publish("windows", "1.9.0", Route{.status = 500});
    installers->refresh({});

    const auto unfetched = events(
        "the client installer could not be fetched; workstations will not be offered it yet");
    ASSERT_EQ(unfetched.size(), 1u);
    EXPECT_EQ(unfetched[0].field("version"), "1.9.0");
    // The choice falls back to the next best release that can be completed: 1.9.0 fails, 1.8.0 is
    // copied from the carried directory, and it replaces 1.7.1.
    EXPECT_EQ(offered_version(*installers, Platform::Windows), "1.8.0");
    EXPECT_TRUE(available(*installers, Platform::Windows));
    // The kept manifest is the source's text unchanged, including the newline that carry() added.
    EXPECT_EQ(read_all(clients_dir() / "velmarin-windows-thin.jwt"),
              manifest("windows", "1.8.0") + "\n");
    // The earlier release's installer went with the sweep.
    EXPECT_FALSE(std::filesystem::exists(clients_dir() / file_name("1.7.1")));
    EXPECT_EQ(events("swept a client installer from an earlier release").size(), 1u);

    // Once the published installer can be had, it wins.
    publish("windows", "1.9.0");
    installers->refresh({});
    // The failed attempt is not held against the release; the next refresh tries 1.9.0 again and
    // prefers it to 1.8.0.
    EXPECT_EQ(offered_version(*installers, Platform::Windows), "1.9.0");
    EXPECT_EQ(read_all(clients_dir() / file_name("1.9.0")), installer_bytes("1.9.0"));
}

TEST_F(Installers, WithNothingOfferedTheNewestReleaseIsNamedBeforeItsInstallerIsThere) {
    publish("windows", "1.9.0", Route{.status = 404});
    auto installers = bucket_only();
    installers->refresh({});

    auto offered = installers->installer(Platform::Windows);
    // With no earlier release to fall back on, the release is named without a path, so a caller
    // has to check the path before handing anything out.
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->release.version, "1.9.0");
    EXPECT_FALSE(offered->path);
    // The manifest is not kept while its installer is missing, so a restart would not restore a
    // release that was never completed.
    EXPECT_FALSE(std::filesystem::exists(clients_dir() / "velmarin-windows-thin.jwt"));
}

TEST_F(Installers, ACutDownloadResumesWhereItStoppedAtTheNextRefresh) {
    publish("windows", "1.9.0", Route{.reset_after = 70'000});
    auto installers = bucket_only();
    installers->refresh({});
    const auto partial = clients_dir() / (file_name("1.9.0") + ".part");
    ASSERT_TRUE(std::filesystem::exists(partial));
    // The size is read from disk instead of being taken as 70,000, because a reset connection can
    // lose bytes that were sent but not yet read.
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_FALSE(available(*installers, Platform::Windows));

    publish("windows", "1.9.0");
    installers->refresh({});
    const auto asked = origin_.requests(bucket_.installer_path("1.9.0", file_name("1.9.0")));
    ASSERT_EQ(asked.size(), 2u);
    // The second request asks for the rest from the first missing byte. With 60,000 bytes kept,
    // for example, the range would be bytes=60000-.
    EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(available(*installers, Platform::Windows));
    // Comparing the whole file shows that the two parts were joined without a gap or an overlap.
    EXPECT_EQ(read_all(clients_dir() / file_name("1.9.0")), installer_bytes("1.9.0"));
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(Installers, BytesThatDoNotHashRightAreThrownAway) {
    bucket_.publish_manifest("windows", manifest("windows", "1.9.0"));
    // The manifest is signed for the 1.9.0 bytes while the bucket serves those of 1.8.0. Both have
    // the same length, so the size agrees and the checksum is what has to catch it.
    bucket_.publish_installer("1.9.0", file_name("1.9.0"), installer_bytes("1.8.0"));
    auto installers = bucket_only();
    installers->refresh({});

    const auto unfetched = events(
        "the client installer could not be fetched; workstations will not be offered it yet");
    ASSERT_EQ(unfetched.size(), 1u);
    EXPECT_EQ(unfetched[0].field("error"), file_name("1.9.0") + " does not match its checksum");
    // The partial file must go as well; otherwise the next refresh would try to resume from wrong
    // bytes.
    EXPECT_FALSE(std::filesystem::exists(clients_dir() / (file_name("1.9.0") + ".part")));
    EXPECT_FALSE(std::filesystem::exists(clients_dir() / file_name("1.9.0")));
    EXPECT_FALSE(available(*installers, Platform::Windows));
}

TEST_F(Installers, AStopPartWayLeavesThePartialFileAndTouchesNothingElse) {
    std::filesystem::create_directories(clients_dir());
    write_file(clients_dir() / "velmarin-setup-0.9.0.exe", "an old installer");
    // The origin goes quiet after 50,000 bytes with the download unfinished, which leaves the
    // refresh waiting at a known point when the stop is requested.
    publish("windows", "1.9.0", Route{.stall_after = 50'000});
    publish("macos", "1.8.0");
    auto installers = bucket_only();
    std::stop_source stop;
    const auto partial = clients_dir() / (file_name("1.9.0") + ".part");
    // Runs on its own thread because the refresh blocks on the stalled download until it is told
    // to stop.
    std::thread refresh([&] { installers->refresh(stop.get_token()); });
    // The result is kept and asserted after the join. A failing ASSERT returns from the test at
    // once, and destroying a thread that is still joinable ends the whole process.
    const bool stalled =
        velmarin::testing::wait_until([&] { return infra::file_len_or_zero(partial) >= 50'000; });
    stop.request_stop();
    refresh.join();
    ASSERT_TRUE(stalled) << "the first 50,000 bytes never arrived";

    EXPECT_EQ(infra::file_len_or_zero(partial), 50'000u);
    // macOS comes after Windows, so an empty request list shows that the stop ended the refresh
    // and not just one download.
    EXPECT_TRUE(origin_.requests(bucket_.manifest_path("macos")).empty());
    // The sweep must not run after a stop: the old installer is still there although a newer
    // release was on its way.
    EXPECT_TRUE(std::filesystem::exists(clients_dir() / "velmarin-setup-0.9.0.exe"));

    publish("windows", "1.9.0");
    installers->refresh({});
    const auto asked = origin_.requests(bucket_.installer_path("1.9.0", file_name("1.9.0")));
    ASSERT_EQ(asked.size(), 2u);
    // The bytes kept at the stop are used, so the next refresh begins at offset 50000.
    EXPECT_EQ(asked[1].range, "bytes=50000-");
    EXPECT_TRUE(available(*installers, Platform::Windows));
    EXPECT_TRUE(available(*installers, Platform::Macos));
}

TEST_F(Installers, TheSweepRemovesOnlyInstallersOfEarlierReleases) {
    std::filesystem::create_directories(clients_dir());
    // Just the first of these may go. The others are a foreign file, an unfinished download and
    // the manifest of a platform that is not handled here, and they must survive next to the new
    // release.
    for (const char* name : {"velmarin-setup-1.0.0.exe", "notes.txt",
                             "velmarin-setup-2.0.0.exe.part", "velmarin-linux-thin.jwt"}) {
        write_file(clients_dir() / name, "x");
    }
    publish("windows", "1.9.0");
    bucket_only()->refresh({});

    EXPECT_FALSE(std::filesystem::exists(clients_dir() / "velmarin-setup-1.0.0.exe"));
    for (const char* name :
         {"notes.txt", "velmarin-setup-2.0.0.exe.part", "velmarin-linux-thin.jwt",
          "velmarin-windows-thin.jwt", "velmarin-setup-1.9.0.exe"}) {
        EXPECT_TRUE(std::filesystem::exists(clients_dir() / name)) << name;
    }
    const auto swept = events("swept a client installer from an earlier release");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].field("file"), "velmarin-setup-1.0.0.exe");
}

TEST_F(Installers, TheSameReleaseFoundAgainIsNeitherFetchedNorAnnouncedAgain) {
    publish("windows", "1.9.0");
    auto installers = bucket_only();
    installers->refresh({});
    // Removes the kept manifest but leaves the installer. The second refresh has to write the
    // manifest again without downloading or announcing a release that is already complete.
    std::filesystem::remove(clients_dir() / "velmarin-windows-thin.jwt");
    installers->refresh({});

    EXPECT_EQ(installer_requests("1.9.0"), 1u);
    EXPECT_EQ(events("the client installer is ready to hand out").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(clients_dir() / "velmarin-windows-thin.jwt"));
}

TEST_F(Installers, WithChecksOffOnlyTheCarriedDirectoryIsRead) {
    carry("windows", "1.7.1");
    publish("windows", "1.9.0");
    auto policy = std::make_shared<FakeUpdatePolicy>();
    policy->ask_upstream = false;
    auto installers = carried_and_bucket();
    // The policy has to be set before the refresh, since that is when it is consulted.
    installers->with_update_policy(policy);
    installers->refresh({});

    // Not even a manifest is requested, so the newer 1.9.0 in the bucket stays unknown and the
    // carried 1.7.1 is offered.
    EXPECT_TRUE(origin_.requests().empty());
    EXPECT_EQ(events("update checks are off, so the bucket is not asked for workstation installers")
                  .size(),
              1u);
    EXPECT_EQ(offered_version(*installers, Platform::Windows), "1.7.1");
}

TEST_F(Installers, ACarriedBuildOfTheOfferedVersionYieldsToTheBucket) {
    publish("windows", "1.7.1");
    auto installers = carried_and_bucket();
    installers->refresh({});
    ASSERT_TRUE(available(*installers, Platform::Windows));
    const auto offered_sha = installers->installer(Platform::Windows)->release.sha256;

    // Another build of 1.7.1 in the carried directory.
    const std::string other = installer_bytes("1.7.1") + "rebuilt";
    write_file(carried_dir() / "velmarin-windows-thin.jwt",
               signer_.manifest_for("windows", "1.7.1", file_name("1.7.1"), other));
    write_file(carried_dir() / file_name("1.7.1"), other);
    // The bucket now has no manifest, which leaves the carried build as the sole candidate in this
    // refresh. Even so, it must not displace the build offered before under the same version.
    bucket_.answer_manifest("windows", 404);
    installers->refresh({});
    EXPECT_EQ(installers->installer(Platform::Windows)->release.sha256, offered_sha);
    EXPECT_EQ(events("the carried client does not replace the one offered").size(), 1u);

    // Without the bucket among the sources, the carried build is taken.
    auto carried = carried_only();
    carried->refresh({});
    EXPECT_EQ(carried->installer(Platform::Windows)->release.sha256,
              velmarin::testing::sha256_hex(other));
    EXPECT_TRUE(available(*carried, Platform::Windows));
}

TEST_F(Installers, AnOlderPublishedReleaseIsIgnoredWithAWarningAtEveryRefresh) {
    publish("windows", "1.8.0");
    auto installers = bucket_only();
    installers->refresh({});
    publish("windows", "1.7.1");
    installers->refresh({});
    installers->refresh({});
    EXPECT_EQ(offered_version(*installers, Platform::Windows), "1.8.0");
    const auto ignored = events("an older client manifest was ignored");
    // Two events for the two refreshes after the change. The first refresh adds none, as 1.8.0 was
    // new then, and a repeat is not suppressed.
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].field("offered"), "1.8.0");
    EXPECT_EQ(ignored[0].field("published"), "1.7.1");
}

TEST_F(Installers, KeptManifestsAreOfferedAgainAtStartOnlyWhenTheyStillVerify) {
    publish("windows", "1.9.0");
    bucket_only()->refresh({});

    // A restart offers the kept release at once, without asking anybody.
    const auto asked = origin_.requests().size();
    // No refresh is called on this object: making it is enough to restore the kept manifest and
    // find its installer.
    auto restarted = bucket_only();
    EXPECT_EQ(offered_version(*restarted, Platform::Windows), "1.9.0");
    EXPECT_TRUE(available(*restarted, Platform::Windows));
    EXPECT_EQ(origin_.requests().size(), asked);

    // Its installer gone while the server was down: named, but not available.
    std::filesystem::remove(clients_dir() / file_name("1.9.0"));
    EXPECT_FALSE(available(*bucket_only(), Platform::Windows));

    // Signed by another key, or for another protocol: not restored, and not a word about it.
    log_ = FakeLogSink::install();
    // Holds a different key, so the manifest below is correct in its claims and wrong in its
    // signature alone.
    ReleaseSigner other;
    write_file(
        clients_dir() / "velmarin-windows-thin.jwt",
        other.manifest_for("windows", "1.9.0", file_name("1.9.0"), installer_bytes("1.9.0")));
    // The opposite case: signed with the right key, but for protocol major 2 where the settings
    // ask for 1.
    write_file(clients_dir() / "velmarin-macos-thin.jwt",
               signer_.manifest(velmarin::testing::ManifestClaims{
                   .platform = "macos",
                   .version = "1.9.0",
                   .file_name = file_name("1.9.0"),
                   .sha256 = velmarin::testing::sha256_hex(installer_bytes("1.9.0")),
                   .size_bytes = installer_bytes("1.9.0").size(),
                   .protocol_major = 2}));
    auto refused = bucket_only();
    EXPECT_TRUE(refused->offered().empty());
    // Contrast this with a manifest refused during a refresh, which is logged as a warning. At
    // start the kept one is dropped silently.
    EXPECT_TRUE(events("the client manifest was refused").empty());
}

TEST_F(Installers, AnInstallerChangedOrRemovedOnDiskIsNoLongerHandedOut) {
    publish("windows", "1.9.0");
    auto installers = bucket_only();
    installers->refresh({});
    ASSERT_TRUE(available(*installers, Platform::Windows));
    const auto installer = clients_dir() / file_name("1.9.0");

    { std::ofstream(installer, std::ios::binary | std::ios::app) << "tampered"; }
    // The file is checked against its release when the installer is asked for, with no refresh in
    // between. The appended text makes it longer than the manifest says.
    EXPECT_FALSE(available(*installers, Platform::Windows));
    EXPECT_FALSE(installers->offered().at(0).path);

    write_file(installer, installer_bytes("1.9.0"));
    // Putting the right bytes back is enough to make it available again, so an earlier mismatch is
    // not remembered.
    EXPECT_TRUE(available(*installers, Platform::Windows));

    std::filesystem::remove(installer);
    EXPECT_FALSE(available(*installers, Platform::Windows));

    // The next refresh fetches it again.
    installers->refresh({});
    EXPECT_TRUE(available(*installers, Platform::Windows));
}

TEST_F(Installers, AtEqualVersionsThePublishedBuildComesBeforeTheCarriedOne) {
    const std::string carried_bytes = installer_bytes("1.9.0") + "carried";
    // Both sources claim 1.9.0 under the same file name but with different bytes, so the checksum
    // of the offered release tells which source won.
    write_file(carried_dir() / "velmarin-windows-thin.jwt",
               signer_.manifest_for("windows", "1.9.0", file_name("1.9.0"), carried_bytes));
    write_file(carried_dir() / file_name("1.9.0"), carried_bytes);
    publish("windows", "1.9.0");
    auto installers = carried_and_bucket();
    installers->refresh({});
    const auto offered = installers->installer(Platform::Windows);
    ASSERT_TRUE(offered && offered->path);
    EXPECT_EQ(offered->release.sha256, velmarin::testing::sha256_hex(installer_bytes("1.9.0")));
    EXPECT_EQ(read_all(*offered->path), installer_bytes("1.9.0"));
}

TEST_F(Installers, AManifestTooLongOrNotSignedIsNeverAReleaseAndNeverACrash) {
    // The explicit length of 4 in the binary case is needed because the text contains a zero byte,
    // at which a plain C string would end. The last body is 60,000 opening brackets, which could
    // exhaust the stack of a parser that recursed without a limit.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"huge", std::string(200'000, 'a')},
        {"garbage", "not a token at all"},
        {"binary", std::string("\xff\xfe\x00\x01", 4)},
        {"deep", std::string(60'000, '[')},
    };
    for (const auto& [name, body] : bodies) {
        bucket_.publish_manifest("windows", body);
        auto installers = bucket_only();
        installers->refresh({});
        EXPECT_TRUE(installers->offered().empty()) << name;
    }
}

TEST_F(Installers, WithoutSourcesNothingIsEverOffered) {
    // Refreshing with no source configured is a valid call that leaves the offer empty.
    auto installers = ClientInstallers::without_sources(settings());
    installers->refresh({});
    EXPECT_TRUE(installers->offered().empty());
    EXPECT_FALSE(installers->installer(Platform::Windows));
    EXPECT_FALSE(installers->installer(Platform::Macos));
}

TEST_F(Installers, ADirectoryThatCannotBeMadeEndsTheRefreshWithAWarning) {
    std::filesystem::create_directories(root_);
    // A regular file stands where the data directory belongs, so creating the clients directory
    // beneath it fails.
    write_file(data_dir(), "a file where the data directory should be");
    publish("windows", "1.9.0");
    auto installers = bucket_only();
    installers->refresh({});
    const auto warned = events(
        "the client installers cannot be stored; workstations will not be offered an update");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("directory"), clients_dir().string());
    // The directory is made before any source is asked, so the failure costs no request, not even
    // for a manifest.
    EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(Installers, AManifestSignedByAnotherKeyIsRefusedWithAWarning) {
    ReleaseSigner other;
    // Claims, file name and checksum are all as they should be, which leaves the signature as the
    // reason for the refusal.
    bucket_.publish_manifest("windows", other.manifest_for("windows", "1.9.0", file_name("1.9.0"),
                                                           installer_bytes("1.9.0")));
    auto installers = bucket_only();
    installers->refresh({});
    const auto refused = events("the client manifest was refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("error"), "the manifest is not signed by the release key");
    EXPECT_TRUE(installers->offered().empty());
}

}  // namespace

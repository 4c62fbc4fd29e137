/*
 * Drives the provisioner against a test HTTP origin, a faked reading of the free space and a
 * captured log, then looks at the files left under a models directory. The fixture serves one
 * generated file of 200,000 bytes and hands out a catalogue entry that matches it; the tests
 * install, verify, remove or sweep from there. Several of them build a fresh provisioner over the
 * same directory, so resuming and sharing have to work across instances. Progress goes through a
 * recorder that locks, since some installs run on other threads.
 */
#include "infra/provisioner.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "origin.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/disk_space_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using app::InstallProgress;
using app::InstallStage;
using app::testing::FakeDiskSpace;
using app::testing::FakeLogSink;
using domain::ProvisionError;
using ::testing::ElementsAre;
using velmarin::testing::GeneratedFile;
using velmarin::testing::Origin;
using velmarin::testing::Route;

// Free space demanded on top of the bytes still to fetch: 256 MiB, or 268,435,456 bytes. The tests
// add it to their own figures, so it has to equal the reserve the provisioner keeps.
constexpr std::uint64_t kMargin = 256ULL * 1024 * 1024;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, flushed and closed before this returns, so the provisioner finds the
// whole file. Truncating lets a test put new content over an earlier file.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Provisioning : public ::testing::Test {
  protected:
    void SetUp() override {
        // The models directory sits in a directory of the test's own, so that what an archive
        // could write beside it is looked for there and not in the shared temporary directory.
        root_ = std::filesystem::temp_directory_path() /
                ("velmarin-provisioner-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                "models";
        std::filesystem::remove_all(root_.parent_path());
        std::filesystem::create_directories(root_);
        // 1 TiB free of 2 TiB, ample for the file, so only the tests that change these figures
        // meet the space check.
        space_->figures = app::VolumeSpace{.available = 1ULL << 40, .total = 1ULL << 41};
        sink_ = FakeLogSink::install();
        origin_.serve("/model.bin", {.generated = file_});
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        std::filesystem::remove_all(root_.parent_path());
    }

    // Returns a new copy on each call that describes what the origin serves at /model.bin. Tests
    // alter their copy to get a wrong checksum, another file name or an archive.
    app::CatalogueEntry entry() const {
        app::CatalogueEntry e;
        e.id = domain::ModelId("test-model");
        e.file_name = "model.bin";
        e.urls = {origin_.url("/model.bin")};
        e.sha256 = file_.sha256();
        e.size_bytes = file_.size();
        return e;
    }

    // Makes a new instance over the same directory and the same space fake, so a test can change
    // space_->figures between two calls and the next install sees the change.
    infra::Provisioner provisioner() const {
        return infra::Provisioner(root_, infra::Source::http(), space_);
    }

    // The callback holds the fixture's this, so an install that was given one must end before the
    // fixture goes.
    app::ProgressCallback recorder() {
        return [this](const InstallProgress& progress) {
            std::lock_guard lock(mutex_);
            reports_.push_back(progress);
        };
    }
    // Hands back a copy made under the lock, so the caller can walk it while an install still adds
    // reports.
    std::vector<InstallProgress> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    std::filesystem::path root_;
    std::shared_ptr<FakeDiskSpace> space_ = std::make_shared<FakeDiskSpace>();
    std::shared_ptr<FakeLogSink> sink_;
    // The size sets the pace of the tests with a slowed origin: 200,000 bytes at 50,000 a second
    // take 4 s.
    GeneratedFile file_{200'000, 5};
    Origin origin_;
    std::mutex mutex_;
    std::vector<InstallProgress> reports_;
};

// The closing report gives the full size as both counts, whether the model was just fetched or was
// already in place.
InstallProgress done_of(std::uint64_t size) {
    return {.downloaded_bytes = size, .total_bytes = size, .stage = InstallStage::Done};
}

TEST_F(Provisioning, InstallsThenFindsTheModelIntactWithoutTraffic) {
    auto p = provisioner();
    ASSERT_TRUE(p.install(entry(), recorder(), {}));
    EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.bin.part"));
    const auto first = reports();
    // At least one report while downloading, then one verifying, then done. The last two are
    // looked up from the back because the number of downloading reports is left open.
    ASSERT_GE(first.size(), 3U);
    EXPECT_EQ(first.front().stage, InstallStage::Downloading);
    EXPECT_EQ(first[first.size() - 2].stage, InstallStage::Verifying);
    EXPECT_EQ(first.back(), done_of(file_.size()));
    EXPECT_EQ(sink_->with_message("model installed").size(), 1U);

    // Cleared so that the second install's reports stand alone: an intact model brings a single
    // Done, with no download or verify stage before it.
    reports_.clear();
    ASSERT_TRUE(p.install(entry(), recorder(), {}));
    EXPECT_THAT(reports(), ElementsAre(done_of(file_.size())));
    EXPECT_EQ(origin_.requests().size(), 1U) << "an intact model is not fetched again";
    // Still the one from the first install, since finding an intact model does not log the start
    // of an install.
    EXPECT_EQ(sink_->with_message("installing a model").size(), 1U);
    EXPECT_EQ(p.verify(entry()), true);
}

TEST_F(Provisioning, AResumeLowersTheSpaceNeeded) {
    write_file(root_ / "model.bin.part", file_.bytes(0, 50'000));
    EXPECT_EQ(provisioner().partial_bytes(entry()), 50'000U);
    // With 50,000 of the 200,000 bytes already here, the need is 150,000 + 268,435,456 =
    // 268,585,456 bytes. The refusal must leave the partial file alone, because the next install
    // resumes from it.
    space_->figures->available = 0;
    const auto refused = provisioner().install(entry(), recorder(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ProvisionError::not_enough_disk_space(file_.size() - 50'000 + kMargin, 0, root_));

    space_->figures->available = file_.size() - 50'000 + kMargin;  // exactly enough
    ASSERT_TRUE(provisioner().install(entry(), recorder(), {}));
    const auto installing = sink_->with_message("installing a model");
    // The refused attempt did not log this message, so the one found belongs to the install that
    // ran.
    ASSERT_EQ(installing.size(), 1U);
    EXPECT_EQ(installing[0].field("resume_from"), "50000");
    // Offsets count from zero, so byte 50000 is the first one not yet held, and the open end asks
    // for all the rest.
    EXPECT_EQ(origin_.requests("/model.bin").back().range, "bytes=50000-");
    EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());
}

TEST_F(Provisioning, OneByteShortOfTheNeedIsRefused) {
    // 200,000 + 268,435,456 - 1 = 268,635,455 bytes free. With no partial file the whole size
    // counts, and the refusal comes before any request is made.
    space_->figures->available = file_.size() + kMargin - 1;
    const auto refused = provisioner().install(entry(), recorder(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProvisionError::Kind::NotEnoughDiskSpace);
    EXPECT_TRUE(origin_.requests().empty());

    space_->figures.reset();  // unreadable: warned, and the install goes on
    ASSERT_TRUE(provisioner().install(entry(), recorder(), {}));
    EXPECT_EQ(
        sink_
            ->with_message(
                "the free space on this volume could not be read; installing without checking")
            .size(),
        1U);
}

TEST_F(Provisioning, AMismatchDeletesThePartialFile) {
    auto wrong = entry();
    // Has the length of a SHA-256 in hex but is not the digest of the served bytes, so the install
    // fails on the check of the content.
    wrong.sha256 = std::string(64, '0');
    const auto result = provisioner().install(wrong, recorder(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "test-model does not match its checksum");
    // Bytes that failed the check are no use to resume from, so the partial file goes as well, and
    // nothing is left under the final name.
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.bin"));
}

TEST_F(Provisioning, AWholePartialFileIsHashedBeforeAnyRequest) {
    for (const bool fetch_file : {false, true}) {
        SCOPED_TRACE(fetch_file ? "fetch_file" : "install");
        // The second pass would otherwise start with the model from the first one in place, find
        // it intact and never look at the partial file. On the first pass there is nothing to
        // remove, which is no error.
        std::filesystem::remove(root_ / "model.bin");
        auto p = provisioner();
        const auto run = [&] {
            return fetch_file ? p.fetch_file(entry(), recorder(), {})
                              : p.install(entry(), recorder(), {});
        };
        // The origin counts requests over both passes, so each pass compares with the number at
        // its own start.
        const auto before = origin_.requests().size();
        write_file(root_ / "model.bin.part", file_.all());
        ASSERT_TRUE(run());
        EXPECT_EQ(origin_.requests().size(), before) << "a whole, matching partial file is used";
        EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());

        std::filesystem::remove(root_ / "model.bin");
        // 200,010 bytes of the wrong content, ten more than the model has. Nothing of it can be
        // resumed, so the request that follows carries no range.
        write_file(root_ / "model.bin.part", std::string(file_.size() + 10, 'x'));
        ASSERT_TRUE(run());
        const auto after = origin_.requests();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().range, std::nullopt) << "a wrong one is fetched again from 0";
        EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());
    }
}

TEST_F(Provisioning, InstallsOfOneModelAtOnceShareOneTransfer) {
    // Slow enough that the second install comes while the first one's transfer runs (4 s).
    origin_.serve("/model.bin", {.generated = file_, .bytes_per_second = 50'000});
    auto p = provisioner();
    std::mutex seen;
    std::vector<InstallProgress> second_reports;
    auto first = std::async(std::launch::async, [&] { return p.install(entry(), recorder(), {}); });
    // Bytes in the partial file prove that the first transfer is under way, so the second install
    // is sure to meet it.
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] { return infra::file_len_or_zero(root_ / "model.bin.part") > 0; }));
    auto second = std::async(std::launch::async, [&] {
        // A second provisioner over the same directory, not another call on p: a transfer is
        // shared between instances too.
        return provisioner().install(entry(),
                                     [&](const InstallProgress& progress) {
                                         std::lock_guard lock(seen);
                                         second_reports.push_back(progress);
                                     },
                                     {});
    });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(origin_.requests().size(), 1U);
    EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());
    // The second heard of the transfer under way from its first report on.
    std::lock_guard lock(seen);
    ASSERT_FALSE(second_reports.empty());
    EXPECT_EQ(second_reports.front().stage, InstallStage::Downloading);
    // Fewer than 200,000 bytes shows that it joined midway and was not merely told of the end.
    EXPECT_LT(second_reports.front().downloaded_bytes, file_.size());
    EXPECT_EQ(second_reports.back(), done_of(file_.size()));
}

TEST_F(Provisioning, ASharedTransferStopsOnlyWhenEveryCallerCancelled) {
    using velmarin::testing::Event;
    using velmarin::testing::wait_until;
    // The partial file's length tells whether a transfer is running: it grows while bytes arrive
    // and is what a cancelled transfer leaves behind.
    const auto part_length = [&] { return infra::file_len_or_zero(root_ / "model.bin.part"); };
    // Slow enough that no transfer ends by itself while the callers come and go (5 s).
    origin_.serve("/model.bin", {.generated = file_, .bytes_per_second = 40'000});
    auto p = provisioner();
    std::stop_source cancel_first;
    std::stop_source cancel_second;
    auto first = std::async(std::launch::async, [&] {
        return p.install(entry(), recorder(), cancel_first.get_token());
    });
    ASSERT_TRUE(wait_until([&] { return part_length() > 0; }));
    // A caller that joined hears of the transfer's progress: that is when it counts.
    Event second_joined;
    auto second = std::async(std::launch::async, [&] {
        return p.install(
            entry(), [&](const InstallProgress&) { second_joined.notify(); },
            cancel_second.get_token());
    });
    ASSERT_TRUE(second_joined.wait());
    cancel_second.request_stop();
    // The wait has a limit, so a cancelled caller that does not come back is reported as a failure
    // here.
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    const auto second_result = second.get();
    ASSERT_FALSE(second_result);
    EXPECT_EQ(second_result.error(), ProvisionError::cancelled());
    // The first caller is still there, so the transfer goes on.
    const auto when_second_left = part_length();
    EXPECT_TRUE(wait_until([&] { return part_length() > when_second_left; }))
        << "the transfer stopped when one of its two callers cancelled";
    cancel_first.request_stop();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const auto first_result = first.get();
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error(), ProvisionError::cancelled());
    // Once its last caller has cancelled, the transfer stops but keeps what it fetched, some of
    // the 200,000 bytes and not all, for a later install to resume.
    const auto kept = part_length();
    EXPECT_GT(kept, 0U);
    EXPECT_LT(kept, file_.size());

    // One caller leaving does not stop the others: the first cancels, the second finishes.
    std::stop_source leave;
    auto leaver = std::async(std::launch::async,
                             [&] { return p.install(entry(), recorder(), leave.get_token()); });
    // The cancelled transfer made one request, so a second one means that the leaver's is under
    // way. The stayer may start only then, or it could begin the transfer itself.
    ASSERT_TRUE(wait_until([&] { return origin_.requests().size() >= 2; }));
    Event stayer_joined;
    auto stayer = std::async(std::launch::async, [&] {
        return p.install(entry(), [&](const InstallProgress&) { stayer_joined.notify(); }, {});
    });
    ASSERT_TRUE(stayer_joined.wait());
    leave.request_stop();
    ASSERT_TRUE(stayer.get());
    leaver.get();
    EXPECT_EQ(read_all(root_ / "model.bin"), file_.all());
    EXPECT_EQ(origin_.requests().size(), 2U) << "the stayer joined the leaver's transfer";
}

TEST_F(Provisioning, RemoveReclaimsTheModelAndItsPartialFile) {
    auto p = provisioner();
    EXPECT_EQ(p.partial_bytes(entry()), 0U);
    write_file(root_ / "model.bin.part", std::string(1234, 'x'));
    // The result is the number of bytes freed, whichever file held them: 1234 from the partial
    // file here, and 200,000 from the installed model below.
    EXPECT_EQ(p.remove(entry()), 1234U);
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.bin.part"));
    ASSERT_TRUE(p.install(entry(), recorder(), {}));
    EXPECT_EQ(p.remove(entry()), file_.size());
    EXPECT_EQ(p.verify(entry()), false);
}

// A tar.bz2 written here, with the entries an archive could use to reach outside its directory.
std::string make_archive(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& link_name) {
    // libarchive wants the filter and the format set before the archive is opened, and each
    // entry's header written before its data.
    archive* writer = archive_write_new();
    archive_write_add_filter_bzip2(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, path.c_str());
    for (const auto& [name, data] : files) {
        archive_entry* item = archive_entry_new();
        archive_entry_set_pathname(item, name.c_str());
        // The header states the size ahead of the data, and libarchive takes no more bytes for the
        // entry than it states.
        archive_entry_set_size(item, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(item, AE_IFREG);
        archive_entry_set_perm(item, 0644);
        archive_write_header(writer, item);
        archive_write_data(writer, data.data(), data.size());
        archive_entry_free(item);
    }
    // The link has no data, only a target outside the archive. Unpacked as a real link, it would
    // let a read through its name reach that target.
    archive_entry* link = archive_entry_new();
    archive_entry_set_pathname(link, link_name.c_str());
    archive_entry_set_filetype(link, AE_IFLNK);
    archive_entry_set_symlink(link, "/etc/passwd");
    archive_entry_set_perm(link, 0777);
    archive_write_header(writer, link);
    archive_entry_free(link);
    // Closing writes out the end of the archive and what the compressor still holds. Read back
    // before this, the file would lack its tail.
    archive_write_close(writer);
    archive_write_free(writer);
    return read_all(path);
}

TEST_F(Provisioning, UnpacksAnArchiveWithinItsDirectoryOnly) {
    // The archive is built beside the models directory, as models.tar.bz2, and deleted once read,
    // so the install can get it only from the origin.
    const auto made = root_.parent_path() / (root_.filename().string() + ".tar.bz2");
    // Two entries belong to the model, one with a ./ prefix that the unpacked name drops. The
    // other two would land outside, by a step to the parent and by an absolute path.
    const std::string bytes = make_archive(
        made, {{"./a", "kept"}, {"sub/b", "nested"}, {"../x", "escaped"}, {"/abs", "absolute"}},
        "link");
    std::filesystem::remove(made);
    origin_.serve("/model.tar.bz2", {.body = bytes});
    auto e = entry();
    e.file_name = "model.tar.bz2";
    e.urls = {origin_.url("/model.tar.bz2")};
    e.sha256 = velmarin::testing::sha256_hex(bytes);
    e.size_bytes = bytes.size();
    // The files to verify are listed by their names after unpacking, so "a" and not "./a". Their
    // contents have 4 and 6 bytes, which makes the 10 unpacked bytes.
    e.unpack = app::CatalogueUnpack{.directory = "model",
                                    .files = {{"a", velmarin::testing::sha256_hex("kept")},
                                              {"sub/b", velmarin::testing::sha256_hex("nested")}},
                                    .unpacked_bytes = 10};

    ASSERT_TRUE(provisioner().install(e, recorder(), {}));
    EXPECT_EQ(read_all(root_ / "model" / "a"), "kept");
    EXPECT_EQ(read_all(root_ / "model" / "sub" / "b"), "nested");
    // symlink_status looks at the entry itself. A call that follows links would report the target,
    // and a link to a plain file would pass.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(root_ / "model" / "link")))
        << "a link becomes a plain file";
    // Empty, so neither the target's path nor its content was written in the link's place.
    EXPECT_EQ(std::filesystem::file_size(root_ / "model" / "link"), 0U);
    // Taken from a directory just below root_, ../x would land in root_; taken from root_ itself,
    // it would land beside it. Both places are looked at.
    EXPECT_FALSE(std::filesystem::exists(root_ / "x"));
    EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "x"));
    EXPECT_FALSE(std::filesystem::exists("/abs"));
    // Neither the downloaded archive nor the directory used while unpacking may outlive a
    // successful install.
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.tar.bz2.part"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "model.unpacking"));
    const auto skipped =
        sink_->with_message("skipped an archive entry that escapes the model directory");
    // Skipped entries are logged in the order of the archive. The link is not among them, because
    // its own name lies inside the model directory.
    ASSERT_EQ(skipped.size(), 2U);
    EXPECT_EQ(skipped[0].field("path"), "../x");
    EXPECT_EQ(skipped[1].field("path"), "/abs");
    const auto stages = reports();
    EXPECT_TRUE(std::ranges::any_of(
        stages, [](const InstallProgress& p) { return p.stage == InstallStage::Extracting; }));
    EXPECT_EQ(provisioner().verify(e), true);

    // The unpacked files are all still there. With no digest to compare, a check of each listed
    // file would hold trivially, so an empty list has to count as not intact.
    e.unpack->files.clear();
    EXPECT_EQ(provisioner().verify(e), false) << "an archive that names no file is never intact";
}

// Sets the access and modification times to the given number of seconds before now. A link would
// be dated itself, not its target. A failed ASSERT leaves only this function, so the calling test
// goes on.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {{.tv_sec = now.tv_sec - by.count(), .tv_nsec = 0},
                                      {.tv_sec = now.tv_sec - by.count(), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(Provisioning, TheSweepDeletesExactlyTheStaleLeftovers) {
    constexpr auto kDay = std::chrono::seconds(86'400);
    auto known = entry();
    auto old = entry();
    old.file_name = "old.bin";
    write_file(root_ / "model.bin.part", std::string(10, 'a'));
    // Ten days old is kept and 31 is swept, so the age limit for a partial file of a known model
    // lies between the two; the exact day is not pinned down here.
    age(root_ / "model.bin.part", 10 * kDay);
    write_file(root_ / "old.bin.part", std::string(20, 'b'));
    age(root_ / "old.bin.part", 31 * kDay);
    // No entry has this file name, so its partial file goes although it was written a moment ago.
    write_file(root_ / "stranger.part", std::string(30, 'c'));
    // Unpacking leftovers go whatever their age, be it a directory with all that lies below it or
    // a plain file with that suffix.
    std::filesystem::create_directories(root_ / "tree.unpacking" / "deep");
    write_file(root_ / "tree.unpacking" / "deep" / "f", std::string(40, 'd'));
    write_file(root_ / "file.unpacking", std::string(50, 'e'));
    write_file(root_ / "model.bin", std::string(60, 'f'));
    write_file(root_ / "notes.txt", std::string(70, 'g'));
    // A link is deleted as a link and counts nothing: its target is none of the sweep's business.
    const auto outside = root_.parent_path() / (root_.filename().string() + "-outside");
    write_file(outside, std::string(1000, 'h'));
    std::filesystem::create_symlink(outside, root_ / "link.part");

    const std::vector<app::CatalogueEntry> entries{known, old};
    // old.bin.part, stranger.part, the file deep in tree.unpacking and file.unpacking: 140 bytes
    // in all. The link adds neither its target's 1000 bytes nor a length of its own.
    EXPECT_EQ(provisioner().sweep_interrupted(entries), 20U + 30 + 40 + 50);
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(root_)) {
        left.push_back(item.path().filename().string());
    }
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::ranges::sort(left);
    EXPECT_THAT(left, ElementsAre("model.bin", "model.bin.part", "notes.txt"));
    EXPECT_EQ(std::filesystem::file_size(outside), 1000U);
    std::filesystem::remove(outside);
    // Five removals although only four of them add bytes: the link is logged too, and the tree
    // counts once.
    EXPECT_EQ(sink_->with_message("swept an interrupted transfer").size(), 5U);
}

}  // namespace

/*
 * Exercises the store that keeps each take as a numbered .bin file in a relay directory below the
 * data directory. A take grows by direct writes, or is replaced whole by an upload that is
 * started, appended to and then committed or discarded. The fixture gives each test its own data
 * directory, and files() lists what the relay directory holds, so leftovers show. DiskLog passes
 * the disk calls on while noting their order and ranges, which are compared with the windows an
 * upload should have filled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "infra/store/relay_blobs.hpp"

namespace velmarin::infra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The disk calls a directory made, in order, each on the file it named; each is made for real.
struct DiskLog {
    // offset, bytes and flags are filled for range calls only; the two sync calls cover a whole
    // file and leave them zero.
    struct Call {
        std::string what;
        std::string file;
        std::int64_t offset = 0;
        std::int64_t bytes = 0;
        unsigned flags = 0;
    };
    std::vector<Call> calls;

    static std::string name_of(int fd) {
        std::error_code error;
        // Linux shows each open descriptor as a link to its file under /proc/self/fd. If the link
        // cannot be read, the name comes out empty and matches no expected file.
        auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        return target.filename().string();
    }

    // Each call is noted before it is made, so the errno left behind is the real call's own. The
    // functions hold this, so the log must outlive the directory that uses them; the tests declare
    // it first.
    TakeDiskCalls watching(std::uint64_t window) {
        const auto real = TakeDiskCalls::system();
        return {
            .sync_range =
                [this, real](int fd, std::int64_t offset, std::int64_t bytes, unsigned flags) {
                    calls.push_back({.what = "range",
                                     .file = name_of(fd),
                                     .offset = offset,
                                     .bytes = bytes,
                                     .flags = flags});
                    return real.sync_range(fd, offset, bytes, flags);
                },
            .data_sync =
                [this, real](int fd) {
                    calls.push_back({.what = "data_sync", .file = name_of(fd)});
                    return real.data_sync(fd);
                },
            .sync =
                [this, real](int fd) {
                    calls.push_back({.what = "sync", .file = name_of(fd)});
                    return real.sync(fd);
                },
            .window = window,
        };
    }

    // The windows whose ranges were asked for with exactly `flags`, by their number.
    std::vector<std::int64_t> windows(unsigned flags, std::int64_t window) const {
        std::vector<std::int64_t> numbers;
        for (const auto& call : calls) {
            // The flags must match exactly. The waiting calls contain the write flag too, so a
            // test for that bit alone would count them among the calls that only start writing.
            if (call.what == "range" && call.flags == flags) {
                // A range has to be one whole window on its own edge: with windows of 4096, offset
                // 8192 is number 2.
                EXPECT_EQ(call.offset % window, 0);
                EXPECT_EQ(call.bytes, window);
                numbers.push_back(call.offset / window);
            }
        }
        return numbers;
    }
};

// first(3) is {0, 1, 2}. A count below zero gives an empty list, which is needed while no window
// is whole and the caller passes -1; cast to size_t without the clamp, that would become a huge
// size.
std::vector<std::int64_t> first(std::int64_t count) {
    std::vector<std::int64_t> numbers(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

class RelayBlobs : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = std::filesystem::temp_directory_path() /
                ("velmarin-relay-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
    }
    void TearDown() override { std::filesystem::remove_all(data_); }

    // Opens the same data directory anew on each call, which is how tests act out a restart.
    std::shared_ptr<RelayBlobDirectory> open() {
        auto blobs = RelayBlobDirectory::create(data_);
        EXPECT_TRUE(blobs.has_value());
        return *blobs;
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(data_ / "relay")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path data_;
};

TEST_F(RelayBlobs, MakesAPrivateDirectoryAndKeepsWhatAnExistingOneHolds) {
    auto blobs = open();
    struct stat info {};
    ASSERT_EQ(::stat((data_ / "relay").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(blobs->write(7, Bytes{1, 2}));

    auto again = open();
    EXPECT_EQ(again->size(7).value(), 2u);
}

TEST_F(RelayBlobs, AFileInThePlaceOfTheDirectoryIsRefusedWithTheSystemText) {
    std::ofstream(data_ / "relay") << "x";
    auto blobs = RelayBlobDirectory::create(data_);
    ASSERT_FALSE(blobs.has_value());
    // The text Linux gives for ENOTDIR.
    EXPECT_EQ(blobs.error().text, "Not a directory");
}

TEST_F(RelayBlobs, AppendsAndReadsPositionally) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(42, Bytes{1, 2, 3}));
    ASSERT_TRUE(blobs->write(42, Bytes{4, 5, 6, 7, 8}));
    EXPECT_EQ(blobs->size(42).value(), 8u);
    EXPECT_EQ(files(), std::vector<std::string>{"42.bin"});

    struct Case {
        std::uint64_t offset;
        std::size_t len;
        Bytes expected;
    };
    // The take holds 8 bytes. Reading 10 from offset 6 gives the last 2, and a start at or past
    // the end gives nothing, without an error. The largest 64-bit offset is included because
    // adding 10 to it wraps round to 9, and because it does not fit a signed file offset.
    const Case cases[] = {
        {.offset = 0, .len = 100, .expected = {1, 2, 3, 4, 5, 6, 7, 8}},
        {.offset = 2, .len = 3, .expected = {3, 4, 5}},
        {.offset = 6, .len = 10, .expected = {7, 8}},
        {.offset = 8, .len = 10, .expected = {}},
        {.offset = 9, .len = 10, .expected = {}},
        {.offset = ~std::uint64_t{0}, .len = 10, .expected = {}},
        {.offset = 0, .len = 0, .expected = {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blobs->read(42, c.offset, c.len).value(), c.expected) << c.offset << "+" << c.len;
    }
}

TEST_F(RelayBlobs, AMissingTakeReadsEmptyHasNoSizeAndDeletesFine) {
    auto blobs = open();
    EXPECT_TRUE(blobs->read(3, 0, 10).value().empty());
    EXPECT_EQ(blobs->size(3).value(), 0u);
    EXPECT_TRUE(blobs->delete_blob(3));
    ASSERT_TRUE(blobs->write(3, Bytes{1}));
    EXPECT_TRUE(blobs->delete_blob(3));
    // This one finds no file and still succeeds, so a caller can repeat a delete without checking
    // first.
    EXPECT_TRUE(blobs->delete_blob(3));
    EXPECT_EQ(blobs->size(3).value(), 0u);
}

TEST_F(RelayBlobs, AnUploadReplacesTheHeldTakeWholeOnlyWhenCommitted) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(5, Bytes{9, 9}));
    auto upload = blobs->start_upload().value();
    // The upload gathers under a name of its own, which is what keeps 5.bin whole until the
    // commit.
    EXPECT_NE(upload, "5.bin");
    ASSERT_TRUE(blobs->append_upload(upload, Bytes{1, 2, 3}));
    // The earlier copy is still whole while the new one arrives.
    EXPECT_EQ(blobs->read(5, 0, 10).value(), (Bytes{9, 9}));
    ASSERT_TRUE(blobs->append_upload(upload, Bytes{4}));
    ASSERT_TRUE(blobs->commit_upload(upload, 5));
    EXPECT_EQ(blobs->read(5, 0, 10).value(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(files(), std::vector<std::string>{"5.bin"});
}

TEST_F(RelayBlobs, ADiscardedUploadLeavesNothingAndTwoUploadsNeverMix) {
    auto blobs = open();
    auto first = blobs->start_upload().value();
    auto second = blobs->start_upload().value();
    EXPECT_NE(first, second);
    ASSERT_TRUE(blobs->append_upload(first, Bytes{1}));
    ASSERT_TRUE(blobs->append_upload(second, Bytes{2}));
    blobs->discard_upload(first);
    // A discarded name stays dead: an append fails and does not make the file again.
    EXPECT_FALSE(blobs->append_upload(first, Bytes{3}).has_value());
    ASSERT_TRUE(blobs->commit_upload(second, 1));
    EXPECT_EQ(blobs->read(1, 0, 10).value(), (Bytes{2}));
    EXPECT_EQ(files(), std::vector<std::string>{"1.bin"});
}

TEST_F(RelayBlobs, OnlyNamesItMadeItselfAreUploads) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(1, Bytes{1}));
    // Among these are a take's own file, a step out of the directory and an upload-shaped name
    // that was never handed out. If one got through, a file that is no upload could be changed,
    // renamed or deleted. Discarding returns nothing to check, so the read below shows that 1.bin
    // was left alone.
    for (std::string name : {"1.bin", "../server.db", "upload-zz.part", ""}) {
        EXPECT_FALSE(blobs->append_upload(name, Bytes{1}).has_value()) << name;
        EXPECT_FALSE(blobs->commit_upload(name, 2).has_value()) << name;
        blobs->discard_upload(name);
    }
    EXPECT_EQ(blobs->read(1, 0, 10).value(), (Bytes{1}));
}

TEST_F(RelayBlobs, UploadsLeftByAnEarlierRunGoAtStart) {
    auto blobs = open();
    auto upload = blobs->start_upload().value();
    ASSERT_TRUE(blobs->append_upload(upload, Bytes{1}));
    ASSERT_TRUE(blobs->write(4, Bytes{4}));
    // The first instance is still alive; opening the directory is by itself what clears uploads
    // that were neither committed nor discarded.
    open();
    EXPECT_EQ(files(), std::vector<std::string>{"4.bin"});
}

TEST_F(RelayBlobs, AnUploadGoesToTheDiskAsItArrivesAndIsStillFlushedAndNamedBeforeItIsKept) {
    constexpr std::int64_t kWindow = 4096;
    DiskLog log;
    auto blobs = RelayBlobDirectory::create(data_, log.watching(kWindow)).value();
    auto upload = blobs->start_upload().value();
    Bytes sent;
    // Appends smaller than a window, ending on a window's edge, and spanning several.
    for (std::size_t size : {1000, 5000, 2192, 12000, 1, 100}) {
        Bytes part(size);
        for (auto& byte : part) {
            // The first term alone would repeat every 256 bytes. The second shifts the pattern as
            // it goes, so a piece written twice or out of place shows in the final read.
            byte = static_cast<std::uint8_t>(sent.size() * 7 + sent.size() / 251);
            sent.push_back(byte);
        }
        ASSERT_TRUE(blobs->append_upload(upload, part));
        const auto whole = static_cast<std::int64_t>(sent.size()) / kWindow;
        // Every whole window has been started for the disk, and all but the newest waited for.
        EXPECT_EQ(log.windows(SYNC_FILE_RANGE_WRITE, kWindow), first(whole)) << sent.size();
        // The three flags together wait until the window is written, where the write flag alone
        // only starts it. Waiting trails one window behind, so little is left for the final flush.
        EXPECT_EQ(log.windows(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER,
                              kWindow),
                  first(whole - 1))
            << sent.size();
    }
    // Appending makes range calls on the upload's file and nothing else; the syncs wait for the
    // flush and the commit.
    for (const auto& call : log.calls) {
        EXPECT_EQ(call.what, "range");
        EXPECT_EQ(call.file, upload);
    }

    // Range calls do not make a file durable, so its data still needs a sync, and the new name
    // needs one on the directory. In the other order, a crash could leave 8.bin in place without
    // all its content.
    const auto before_flush = log.calls.size();
    ASSERT_TRUE(blobs->flush_upload(upload));
    ASSERT_TRUE(blobs->commit_upload(upload, 8));
    ASSERT_EQ(log.calls.size(), before_flush + 2);
    // The whole file's data, then the directory that names it.
    EXPECT_EQ(log.calls[before_flush].what, "data_sync");
    EXPECT_EQ(log.calls[before_flush].file, upload);
    EXPECT_EQ(log.calls[before_flush + 1].what, "sync");
    EXPECT_EQ(log.calls[before_flush + 1].file, "relay");

    // Asks for one byte more than was sent, so any surplus at the end would show.
    EXPECT_EQ(blobs->read(8, 0, sent.size() + 1).value(), sent);
}

TEST_F(RelayBlobs, AnErrorMetWhileAnUploadGoesToTheDiskEndsTheUploadWithTheSystemText) {
    DiskLog log;
    auto disk = log.watching(4096);
    // Fails as the system call does, with -1 and the reason in errno, from which the error text is
    // made.
    disk.sync_range = [](int, std::int64_t, std::int64_t, unsigned) {
        errno = EIO;
        return -1;
    };
    auto blobs = RelayBlobDirectory::create(data_, std::move(disk)).value();
    auto upload = blobs->start_upload().value();
    // 4095 bytes stop one short of the window, so no range call is made and the append succeeds.
    // The next byte completes the window and meets the error.
    ASSERT_TRUE(blobs->append_upload(upload, Bytes(4095, 1)));
    auto failed = blobs->append_upload(upload, Bytes(1, 1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "Input/output error");
}

TEST_F(RelayBlobs, AnOpenedTakeIsReadWholeWhateverReplacesItMeanwhile) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(5, Bytes{1, 2, 3, 4, 5}));
    // On POSIX an open file lives on after its name is given to another, so this handle keeps
    // reading the old 5 bytes while the commit below puts 7 new ones under the same id.
    auto file = blobs->open_take(5).value();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    Bytes first(2);
    ASSERT_EQ(file->read(first).value(), 2u);
    auto upload = blobs->start_upload().value();
    ASSERT_TRUE(blobs->append_upload(upload, Bytes{9, 9, 9, 9, 9, 9, 9}));
    ASSERT_TRUE(blobs->commit_upload(upload, 5));
    Bytes rest(10);
    // 10 bytes are asked for and 3 are left. The returned count, not the buffer's size, says how
    // much was filled, hence the resize.
    ASSERT_EQ(file->read(rest).value(), 3u);
    rest.resize(3);
    EXPECT_EQ(first, (Bytes{1, 2}));
    EXPECT_EQ(rest, (Bytes{3, 4, 5}));
    EXPECT_EQ(file->read(rest).value(), 0u);
    // A take without a file is a null pointer inside a successful result, not an error.
    EXPECT_EQ(blobs->open_take(6).value(), nullptr);
}

TEST_F(RelayBlobs, TheTakesWithFilesAreListedByTheirIdsAlone) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(12, Bytes{1}));
    // Writing no bytes still makes the file, so take 3 is listed although it is empty.
    ASSERT_TRUE(blobs->write(3, Bytes{}));
    ASSERT_TRUE(blobs->start_upload());
    // None of these is a plain decimal id followed by .bin. Were 007.bin accepted, its id 7 would
    // lead to 7.bin, which is another file.
    for (const char* stray : {"x.bin", "-1.bin", "007.bin", "4.bin.old", ".bin"}) {
        std::ofstream(data_ / "relay" / stray) << "stray";
    }
    auto ids = blobs->take_ids().value();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 12}));
}

}  // namespace
}  // namespace velmarin::infra

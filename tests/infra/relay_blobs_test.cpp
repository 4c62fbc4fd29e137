#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/store/relay_blobs.hpp"

namespace velmarin::infra {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    EXPECT_TRUE(blobs->delete_blob(3));
    EXPECT_EQ(blobs->size(3).value(), 0u);
}

TEST_F(RelayBlobs, AnUploadReplacesTheHeldTakeWholeOnlyWhenCommitted) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(5, Bytes{9, 9}));
    auto upload = blobs->start_upload().value();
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
    EXPECT_FALSE(blobs->append_upload(first, Bytes{3}).has_value());
    ASSERT_TRUE(blobs->commit_upload(second, 1));
    EXPECT_EQ(blobs->read(1, 0, 10).value(), (Bytes{2}));
    EXPECT_EQ(files(), std::vector<std::string>{"1.bin"});
}

TEST_F(RelayBlobs, OnlyNamesItMadeItselfAreUploads) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(1, Bytes{1}));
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
    open();
    EXPECT_EQ(files(), std::vector<std::string>{"4.bin"});
}

TEST_F(RelayBlobs, AnOpenedTakeIsReadWholeWhateverReplacesItMeanwhile) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(5, Bytes{1, 2, 3, 4, 5}));
    auto file = blobs->open_take(5).value();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    Bytes first(2);
    ASSERT_EQ(file->read(first).value(), 2u);
    auto upload = blobs->start_upload().value();
    ASSERT_TRUE(blobs->append_upload(upload, Bytes{9, 9, 9, 9, 9, 9, 9}));
    ASSERT_TRUE(blobs->commit_upload(upload, 5));
    Bytes rest(10);
    ASSERT_EQ(file->read(rest).value(), 3u);
    rest.resize(3);
    EXPECT_EQ(first, (Bytes{1, 2}));
    EXPECT_EQ(rest, (Bytes{3, 4, 5}));
    EXPECT_EQ(file->read(rest).value(), 0u);
    EXPECT_EQ(blobs->open_take(6).value(), nullptr);
}

TEST_F(RelayBlobs, TheTakesWithFilesAreListedByTheirIdsAlone) {
    auto blobs = open();
    ASSERT_TRUE(blobs->write(12, Bytes{1}));
    ASSERT_TRUE(blobs->write(3, Bytes{}));
    ASSERT_TRUE(blobs->start_upload());
    for (const char* stray : {"x.bin", "-1.bin", "007.bin", "4.bin.old", ".bin"}) {
        std::ofstream(data_ / "relay" / stray) << "stray";
    }
    auto ids = blobs->take_ids().value();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 12}));
}

}  // namespace
}  // namespace velmarin::infra

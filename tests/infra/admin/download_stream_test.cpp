#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/admin/http.hpp"
#include "infra/admin/replies.hpp"

// The installer download as the writer puts it on a socket. A packet socket keeps every send a
// message of its own, so the test sees the pieces the writer made: the head, then the file in
// pieces of the copy buffer.
namespace velmarin::infra::admin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DownloadStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
        // Room for a few pieces only, so the writer cannot run far ahead of the reader.
        int room = 3 * int(kFileCopyBuffer);
        ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        file_ = std::filesystem::temp_directory_path() /
                ("velmarin-download-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
        std::filesystem::remove(file_);
    }
    void make_file(std::size_t size) const {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = char('a' + i % 26);
        }
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    // One message as the writer sent it; empty once the writer has shut its side.
    std::string next_piece() const {
        std::string piece(2 * kFileCopyBuffer, '\0');
        auto n = ::recv(fds_[1], piece.data(), piece.size(), 0);
        piece.resize(n > 0 ? std::size_t(n) : 0);
        return piece;
    }
    int server() const { return fds_[0]; }

    int fds_[2] = {-1, -1};
    std::filesystem::path file_;
};

TEST_F(DownloadStream, TheHeadComesFirstThenTheFileInPiecesOfTheCopyBuffer) {
    const std::size_t size = 3 * kFileCopyBuffer + 100;
    make_file(size);
    std::expected<void, std::string> written;
    std::thread writer([&] {
        written = write_admin_response(server(), download_response(file_, size, "client.exe"));
    });
    auto head = next_piece();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                                 "content-disposition: attachment; filename=\"client.exe\"\r\n"
                                 "content-length: " +
                                 std::to_string(size) + "\r\n"));
    EXPECT_THAT(head, EndsWith("\r\n\r\n"));
    std::vector<std::size_t> pieces;
    std::string body;
    for (auto piece = next_piece(); !piece.empty(); piece = next_piece()) {
        pieces.push_back(piece.size());
        body += piece;
    }
    writer.join();
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(pieces,
              (std::vector<std::size_t>{kFileCopyBuffer, kFileCopyBuffer, kFileCopyBuffer, 100}));
    std::ifstream in(file_, std::ios::binary);
    EXPECT_EQ(body, std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(DownloadStream, AHeadRequestOpensNoFile) {
    // No file at that path: the head alone is written, and nothing fails.
    auto written =
        write_admin_response(server(), download_response(file_, 4096, "client.exe"), false);
    EXPECT_TRUE(written) << written.error();
    auto head = next_piece();
    EXPECT_THAT(head, HasSubstr("content-length: 4096\r\n"));
    EXPECT_EQ(next_piece(), "") << "no body bytes";
}

TEST_F(DownloadStream, AFileThatShrinksOnTheWayEndsTheBodyShort) {
    const std::size_t size = 64 * kFileCopyBuffer;
    make_file(size);
    std::expected<void, std::string> written;
    std::thread writer([&] {
        written = write_admin_response(server(), download_response(file_, size, "client.exe"));
    });
    ASSERT_THAT(next_piece(), StartsWith("HTTP/1.1 200 OK\r\n"));
    std::size_t received = next_piece().size();
    // Replaced by a shorter file while it is being sent.
    std::filesystem::resize_file(file_, 16 * kFileCopyBuffer);
    for (auto piece = next_piece(); !piece.empty(); piece = next_piece()) {
        received += piece.size();
    }
    writer.join();
    EXPECT_EQ(received, 16 * kFileCopyBuffer);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(),
                HasSubstr("the file ended after " + std::to_string(16 * kFileCopyBuffer) + " of " +
                          std::to_string(size) + " bytes"));
}

TEST_F(DownloadStream, AFileThatGrewSendsNoMoreThanTheHeadAnnounced) {
    make_file(5 * kFileCopyBuffer);
    std::thread writer([&] {
        EXPECT_TRUE(write_admin_response(server(), download_response(file_, 10000, "c.exe")));
    });
    next_piece();
    std::size_t received = 0;
    for (auto piece = next_piece(); !piece.empty(); piece = next_piece()) {
        received += piece.size();
    }
    writer.join();
    EXPECT_EQ(received, 10000u);
}

}  // namespace
}  // namespace velmarin::infra::admin

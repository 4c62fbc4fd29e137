/*
 * Checks how a request head and its body are read from a stream socket: framing, size limits, text
 * clean-up and the ways a read can end without a request. Tests whose bytes fit the socket buffer
 * send them first and then read on the same thread; those that depend on timing, on split reads or
 * on large bodies write from a second thread while the main one reads. Writers are joined before
 * the first ASSERT, because a failed ASSERT returns from the test and destroying a joinable thread
 * would terminate the process.
 */
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_rig.hpp"
#include "infra/admin/http.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using testing::SocketPair;
using Kind = HeadError::Kind;

// Long enough that no passing test comes near it, yet finite, so a reader that misses its end
// condition fails the test instead of hanging it.
auto far_deadline() {
    return std::chrono::steady_clock::now() + 60s;
}

// Waits until the reader has taken every byte sent so far, so the next bytes arrive in a read
// of their own.
void wait_until_read(const SocketPair& pair) {
    // Must be called after the send, on the sending thread: the bytes are then already queued at
    // the server end, so an empty queue means they were read and not that they are still to come.
    // A miss is recorded but does not stop the writer, which still sends the rest.
    const bool read = velmarin::testing::wait_until(
        [&] {
            int queued = 0;
            ::ioctl(pair.server(), FIONREAD, &queued);
            return queued == 0;
        },
        velmarin::testing::kEventLimit, 1ms);
    EXPECT_TRUE(read) << "the reader never took the first bytes";
}

// Sends everything before reading starts, so the text has to fit the socket buffer; the longest
// one here is 8192 bytes. With then_close false the stream stays open, and the reader has to
// decide from the bytes alone that it is finished.
std::expected<AdminRequest, HeadError> read_sent(const std::string& bytes, bool then_close) {
    SocketPair pair;
    pair.send(bytes);
    if (then_close) {
        pair.close_client_sending();
    }
    return read_request_head(pair.server(), far_deadline());
}

// The header value is sent as raw text, so it can be something that is no number. `sent` counts
// the body bytes put on the wire and `body` those the request must keep.
struct BodyCase {
    const char* name;
    std::string content_length;
    std::size_t sent;
    std::size_t body;
};

// A leading plus is accepted, while a value that does not parse counts as no body and not as an
// error. 18446744073709551616 is 2^64, one more than 64 bits hold, and gives 0; one less parses
// and is then cut to the cap of 65536 bytes.
TEST(HeadReader, TakesTheBodyTheContentLengthAllowsAndNoMore) {
    const BodyCase cases[] = {
        {.name = "plus sign", .content_length = "+5", .sent = 5, .body = 5},
        {.name = "negative", .content_length = "-5", .sent = 5, .body = 0},
        {.name = "two numbers", .content_length = "1 2", .sent = 5, .body = 0},
        {.name = "overflow", .content_length = "18446744073709551616", .sent = 5, .body = 0},
        {.name = "lone plus", .content_length = "+", .sent = 5, .body = 0},
        {.name = "largest", .content_length = "18446744073709551615", .sent = 70000, .body = 65536},
        {.name = "over the cap", .content_length = "100000", .sent = 100000, .body = 65536},
        {.name = "cut short", .content_length = "10", .sent = 4, .body = 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::thread writer([&] {
            pair.send("POST /admin/setup HTTP/1.1\r\ncontent-length: " + c.content_length +
                      "\r\n\r\n" + std::string(c.sent, 'b'));
            // Ends the stream, so the "cut short" case, with 4 of 10 bytes sent, finishes at once
            // with what came instead of waiting for the deadline.
            pair.close_client_sending();
        });
        auto request = read_request_head(pair.server(), far_deadline());
        writer.join();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->body, std::string(c.body, 'b'));
    }
}

TEST(HeadReader, ReadsTheSameRequestHoweverTheBytesAreSplit) {
    const std::string whole =
        "post /admin/api/setup?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nContent-Length: 7\r\n"
        "\r\npassword";
    // Starts at 1 and stops before the full size so that both parts hold at least one byte. The
    // splits fall inside the method, the header names, the line ends and the body alike.
    for (std::size_t split = 1; split < whole.size(); ++split) {
        SCOPED_TRACE(split);
        SocketPair pair;
        std::thread writer([&] {
            pair.send(whole.substr(0, split));
            wait_until_read(pair);
            pair.send(whole.substr(split));
        });
        auto request = read_request_head(pair.server(), far_deadline());
        writer.join();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "POST");
        EXPECT_EQ(request->path, "/admin/api/setup?x=1");
        EXPECT_EQ(request->headers.at("host"), "127.0.0.1:9080");
        // The content-length of 7 leaves off the last of the eight bytes in "password".
        EXPECT_EQ(request->body, "passwor");
    }
}

TEST(HeadReader, ParsesLowerCaseMethodsLineFeedHeadsAndUntidyHeaders) {
    auto request = read_sent(
        "get /healthz\nX-Name  :  first \nx-name: second\nno colon here\n  Accept :text/html  \n"
        "\nbody",
        false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/healthz");
    // Four header lines give two entries: the line without a colon is dropped, and the second
    // x-name replaces the first because names are lowered before they are stored.
    EXPECT_EQ(request->headers.size(), 2u);
    EXPECT_EQ(request->headers.at("x-name"), "second");
    EXPECT_EQ(request->headers.at("accept"), "text/html");
    EXPECT_EQ(request->body, "") << "no content-length, no body";
}

// The pair holds where the head stops and where the body starts. In the first text the CR LF CR LF
// fills offsets 4 to 7, giving {4, 8}, although LF LF already stands at offset 1; without a CR LF
// CR LF that earlier pair counts, giving {1, 3}.
TEST(HeadReader, CrLfCrLfEndsTheHeadEvenAfterAnEarlierLfLf) {
    EXPECT_EQ(find_head_end("a\n\nb\r\n\r\n"), (std::pair<std::size_t, std::size_t>{4, 8}));
    EXPECT_EQ(find_head_end("a\n\nb"), (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(find_head_end("\n"), std::nullopt);
}

TEST(HeadReader, ABlankHeadIsARequestWithNoMethodTheRootAndNoHeaders) {
    auto request = read_sent("\r\n\r\n", false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "");
    EXPECT_EQ(request->path, "/");
    EXPECT_TRUE(request->headers.empty());
}

// The fixed text takes 24 bytes, so the value is 8167 long and the head stops one byte short of
// 8192. The reader must still read once more, and it accepts the head although the end marker
// brings the total to 8195.
TEST(HeadReader, AHeadOf8191BytesIsCompletedByTheNextRead) {
    std::string head = "GET / HTTP/1.1\r\nx-long: ";
    head += std::string(8191 - head.size(), 'a');
    ASSERT_EQ(head.size(), 8191u);
    SocketPair pair;
    std::thread writer([&] {
        pair.send(head);
        // Without this wait the marker could arrive in the same read as the head, and the case of
        // a nearly full head would go untested.
        wait_until_read(pair);
        pair.send("\r\n\r\n");
    });
    auto request = read_request_head(pair.server(), far_deadline());
    writer.join();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers.at("x-long").size(), 8191u - 24u);
}

TEST(HeadReader, EightKilobytesWithoutAnEndAreTooLong) {
    std::string head = "GET / HTTP/1.1\r\nx-long: ";
    head += std::string(8192 - head.size(), 'a');
    // The stream is left open, so the refusal has to come from the size and not from an end of
    // input.
    auto request = read_sent(head, false);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, Kind::TooLong);
}

TEST(HeadReader, AStreamEndingInsideTheHeadIsClosedEarly) {
    // The last header line is complete but the blank line is missing, so the head has not ended
    // when the stream does.
    auto request = read_sent("GET / HTTP/1.1\r\nhost: x\r\n", true);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, Kind::ClosedEarly);
}

// The content-length counts the bytes as sent, before replacement. \xc3 opens a two-byte sequence
// that "(" cannot continue, so it alone becomes U+FFFD and the "(" stays: two bytes on the wire
// turn into four in the body.
TEST(HeadReader, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto request = read_sent("GET /\xff HTTP/1.1\r\ncontent-length: 2\r\n\r\n\xc3(", false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/\xEF\xBF\xBD");
    EXPECT_EQ(request->body, "\xEF\xBF\xBD(");
}

TEST(HeadReader, IdleAndTricklingClientsAreCutOffAtTheDeadline) {
    {
        SocketPair idle;
        auto request = read_request_head(idle.server(), std::chrono::steady_clock::now() + 300ms);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().kind, Kind::TimedOut);
    }
    // A byte every 20 ms, for far longer than the deadline: a reader that waited only for
    // silence would still be reading when the writer gives up.
    SocketPair trickle;
    std::stop_source done;
    std::atomic<bool> gave_up = false;
    std::thread writer([&] {
        trickle.send("GET / HTTP/1.1\r\n");
        const auto give_up = std::chrono::steady_clock::now() + velmarin::testing::kEventLimit;
        // Roughly 15 bytes go out within the reader's 300 ms, far below the head limit, so TooLong
        // cannot end the read before the deadline does.
        while (!done.stop_requested() && std::chrono::steady_clock::now() < give_up) {
            trickle.send("x");
            std::this_thread::sleep_for(20ms);
        }
        // Still false if the reader returned first, since the stop is requested right after that.
        gave_up = !done.stop_requested();
    });
    auto request = read_request_head(trickle.server(), std::chrono::steady_clock::now() + 300ms);
    done.request_stop();
    writer.join();
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, Kind::TimedOut);
    EXPECT_FALSE(gave_up) << "the reader waited for the trickle to end, not for its deadline";
}

TEST(HeadReader, AStopEndsTheWaitForARequest) {
    SocketPair idle;
    std::stop_source stop;
    // The stop comes while the reader waits (or, on a slow start, before it): either way the
    // reader ends for it. One that ignored it would end only at its deadline.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto deadline = far_deadline();
    auto request = read_request_head(idle.server(), deadline, stop.get_token());
    // A stop and a passed deadline both report TimedOut, so only the time of return tells them
    // apart.
    const bool before_deadline = std::chrono::steady_clock::now() < deadline;
    stopper.join();
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, Kind::TimedOut);
    EXPECT_TRUE(before_deadline) << "the reader waited for its deadline, not for the stop";
}

}  // namespace
}  // namespace velmarin::infra::admin

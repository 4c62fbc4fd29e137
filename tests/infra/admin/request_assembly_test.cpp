#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/admin/http.hpp"

// The request assembly the admin listener feeds each connection's reads to.
namespace velmarin::infra::admin {
namespace {

using Kind = HeadError::Kind;
using State = RequestAssembly::State;

// What came of `reads`, fed one by one, then of the stream's end when `then_end` is set.
struct Assembled {
    std::optional<AdminRequest> request;
    std::optional<HeadError> error;
};
Assembled assemble(const std::vector<std::string>& reads, bool then_end) {
    RequestAssembly assembly;
    for (const auto& read : reads) {
        switch (assembly.add(read)) {
            case State::Complete:
                return {.request = assembly.take(), .error = std::nullopt};
            case State::Refused:
                return {.request = std::nullopt, .error = assembly.refusal()};
            case State::NeedMore:
                break;
        }
    }
    if (then_end) {
        return {.request = std::nullopt, .error = assembly.end_of_stream()};
    }
    return {};
}

Assembled assemble_whole(const std::string& bytes, bool then_end = false) {
    return assemble({bytes}, then_end);
}

TEST(RequestAssembly, TakesExactlyTheBodyItsOneContentLengthAnnounces) {
    struct Case {
        const char* name;
        std::string content_length;
        std::size_t body;
    };
    const Case cases[] = {
        {.name = "plus sign", .content_length = "+5", .body = 5},
        {.name = "none", .content_length = "", .body = 0},
        {.name = "zero", .content_length = "0", .body = 0},
        {.name = "the limit", .content_length = "65536", .body = 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string length_line =
            c.content_length.empty() ? "" : "content-length: " + c.content_length + "\r\n";
        // More bytes than announced: what follows the body is dropped.
        auto got = assemble_whole("POST /admin/setup HTTP/1.1\r\n" + length_line + "\r\n" +
                                  std::string(c.body + 7, 'b'));
        ASSERT_TRUE(got.request);
        EXPECT_EQ(got.request->body, std::string(c.body, 'b'));
    }
}

// None of these is a request to act on; each is refused as soon as the head is in, or once the
// stream ends, whatever body bytes came.
TEST(RequestAssembly, ABodyFramedAnyOtherWayIsRefusedAndNeverARequest) {
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
        bool then_end;
        Kind kind;
    };
    const Case cases[] = {
        {.name = "chunked",
         .framing = "transfer-encoding: chunked\r\n",
         .body = "8\r\noffer=on\r\n0\r\n\r\n",
         .then_end = false,
         .kind = Kind::TransferCoding},
        {.name = "chunked beside a content-length",
         .framing = "content-length: 8\r\nTransfer-Encoding: chunked\r\n",
         .body = "8\r\noffer=on\r\n0\r\n\r\n",
         .then_end = false,
         .kind = Kind::TransferCoding},
        {.name = "negative",
         .framing = "content-length: -1\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "blank",
         .framing = "content-length: \r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "two numbers",
         .framing = "content-length: 8 0\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "a list",
         .framing = "content-length: 8, 8\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "repeated",
         .framing = "content-length: 8\r\ncontent-length: 0\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "repeated alike",
         .framing = "content-length: 8\r\nContent-Length: 8\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BadLength},
        {.name = "over the limit",
         .framing = "content-length: 65537\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BodyTooLong},
        {.name = "far over the limit",
         .framing = "content-length: 99999999\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BodyTooLong},
        {.name = "beyond 64 bits",
         .framing = "content-length: 18446744073709551616\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::BodyTooLong},
        {.name = "cut short",
         .framing = "content-length: 8\r\n",
         .body = "offer=o",
         .then_end = true,
         .kind = Kind::BodyCutShort},
        {.name = "a content-length folded by a space",
         .framing = "X-Note: a\r\n Content-Length: 9\r\n",
         .body = "offer=on!",
         .then_end = false,
         .kind = Kind::FoldedLine},
        {.name = "a content-length folded by a tab",
         .framing = "X-Note: a\r\n\tContent-Length: 9\r\n",
         .body = "offer=on!",
         .then_end = false,
         .kind = Kind::FoldedLine},
        {.name = "a folded line right after the request line",
         .framing = " content-length: 8\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::FoldedLine},
        {.name = "a folded continuation of a plain header",
         .framing = "content-length: 8\r\nX-Note: a\r\n b\r\n",
         .body = "offer=on",
         .then_end = false,
         .kind = Kind::FoldedLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = assemble_whole(
            "POST /admin/api/models/m/offer HTTP/1.1\r\n" + c.framing + "\r\n" + c.body,
            c.then_end);
        EXPECT_FALSE(got.request);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->kind, c.kind);
    }
}

TEST(RequestAssembly, ReadsTheSameRequestHoweverTheBytesAreSplit) {
    const std::string whole =
        "post /admin/api/setup?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nContent-Length: 7\r\n"
        "\r\npasswor";
    for (std::size_t split = 1; split < whole.size(); ++split) {
        SCOPED_TRACE(split);
        auto got = assemble({whole.substr(0, split), whole.substr(split)}, false);
        ASSERT_TRUE(got.request);
        EXPECT_EQ(got.request->method, "POST");
        EXPECT_EQ(got.request->path, "/admin/api/setup?x=1");
        EXPECT_EQ(got.request->headers.at("host"), "127.0.0.1:9080");
        EXPECT_EQ(got.request->body, "passwor");
    }
}

TEST(RequestAssembly, ParsesLowerCaseMethodsLineFeedHeadsAndUntidyHeaders) {
    auto got = assemble_whole(
        "get /healthz\nX-Name  :  first \nx-name: second\nno colon here\nAccept :text/html  \n"
        "\nbody");
    ASSERT_TRUE(got.request);
    EXPECT_EQ(got.request->method, "GET");
    EXPECT_EQ(got.request->path, "/healthz");
    EXPECT_EQ(got.request->headers.size(), 2u);
    EXPECT_EQ(got.request->headers.at("x-name"), "second");
    EXPECT_EQ(got.request->headers.at("accept"), "text/html");
    EXPECT_EQ(got.request->body, "") << "no content-length, no body";
}

TEST(RequestAssembly, CrLfCrLfEndsTheHeadEvenAfterAnEarlierLfLf) {
    EXPECT_EQ(find_head_end("a\n\nb\r\n\r\n"), (std::pair<std::size_t, std::size_t>{4, 8}));
    EXPECT_EQ(find_head_end("a\n\nb"), (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(find_head_end("\n"), std::nullopt);
}

TEST(RequestAssembly, ABlankHeadIsARequestWithNoMethodTheRootAndNoHeaders) {
    auto got = assemble_whole("\r\n\r\n");
    ASSERT_TRUE(got.request);
    EXPECT_EQ(got.request->method, "");
    EXPECT_EQ(got.request->path, "/");
    EXPECT_TRUE(got.request->headers.empty());
}

TEST(RequestAssembly, AHeadOf8191BytesIsCompletedByTheNextRead) {
    std::string head = "GET / HTTP/1.1\r\nx-long: ";
    head += std::string(8191 - head.size(), 'a');
    ASSERT_EQ(head.size(), 8191u);
    auto got = assemble({head, "\r\n\r\n"}, false);
    ASSERT_TRUE(got.request);
    EXPECT_EQ(got.request->headers.at("x-long").size(), 8191u - 24u);
}

TEST(RequestAssembly, EightKilobytesWithoutAnEndAreTooLong) {
    std::string head = "GET / HTTP/1.1\r\nx-long: ";
    head += std::string(8192 - head.size(), 'a');
    auto got = assemble_whole(head);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, Kind::TooLong);
}

TEST(RequestAssembly, AStreamEndingInsideTheHeadIsClosedEarly) {
    auto got = assemble_whole("GET / HTTP/1.1\r\nhost: x\r\n", true);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, Kind::ClosedEarly);
}

TEST(RequestAssembly, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto got = assemble_whole("GET /\xff HTTP/1.1\r\ncontent-length: 2\r\n\r\n\xc3(");
    ASSERT_TRUE(got.request);
    EXPECT_EQ(got.request->path, "/\xEF\xBF\xBD");
    EXPECT_EQ(got.request->body, "\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace velmarin::infra::admin

// The decoding rules every client of the contract relies on, checked on the
// bytes a client could send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmarin/v1/catalog.pb.h"
#include "velmarin/v1/common.pb.h"
#include "velmarin/v1/transcription.pb.h"

namespace {

std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

TEST(WireRules, AnUnknownFieldReadsAsAbsent) {
    // request_id "r", then field 9 (not assigned) as a varint.
    velmarin::v1::RequestContext context;
    ASSERT_TRUE(context.ParseFromString(bytes({0x0a, 0x01, 'r', 0x48, 0x05})));
    EXPECT_EQ(context.request_id(), "r");
    EXPECT_EQ(context.priority(), velmarin::v1::PRIORITY_UNSPECIFIED);
    EXPECT_EQ(context.deadline_ms(), 0u);
}

TEST(WireRules, RepeatedEnumerationsArriveInEitherFormAndLeavePacked) {
    const auto packed = bytes({0x22, 0x02, 0x01, 0x14});
    for (const auto& encoded : {packed, bytes({0x20, 0x01, 0x20, 0x14})}) {
        velmarin::v1::ServerInfo info;
        ASSERT_TRUE(info.ParseFromString(encoded));
        ASSERT_EQ(info.capabilities_size(), 2);
        EXPECT_EQ(info.capabilities(0), velmarin::v1::CAPABILITY_TRANSCRIBE);
        EXPECT_EQ(info.capabilities(1), velmarin::v1::CAPABILITY_DOCUMENTS);
        EXPECT_EQ(info.SerializeAsString(), packed);
    }
}

TEST(WireRules, TheLastScalarAndTheLastOneofMemberWin) {
    // Begin.model_id "a" then "b"; the stream item carries begin, then finish.
    velmarin::v1::Begin begin;
    ASSERT_TRUE(begin.ParseFromString(bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'})));
    EXPECT_EQ(begin.model_id(), "b");

    velmarin::v1::TranscribeRequest request;
    ASSERT_TRUE(request.ParseFromString(bytes({0x0a, 0x00, 0x22, 0x00})));
    EXPECT_EQ(request.kind_case(), velmarin::v1::TranscribeRequest::kFinish);
}

TEST(WireRules, APresentEmptyMessageIsNotAnAbsentOne) {
    velmarin::v1::Begin with_format;
    ASSERT_TRUE(with_format.ParseFromString(bytes({0x1a, 0x00})));
    EXPECT_TRUE(with_format.has_format());
    EXPECT_FALSE(with_format.has_context());

    velmarin::v1::TranscribeRequest nothing;
    ASSERT_TRUE(nothing.ParseFromString(""));
    EXPECT_EQ(nothing.kind_case(), velmarin::v1::TranscribeRequest::KIND_NOT_SET);
}

TEST(WireRules, TextThatIsNotUtf8DoesNotDecodeButTokenBytesDo) {
    // A Begin whose model_id holds 0xff, inside a TranscribeRequest.
    velmarin::v1::TranscribeRequest request;
    EXPECT_FALSE(request.ParseFromString(bytes({0x0a, 0x03, 0x12, 0x01, 0xff})));

    velmarin::v1::Token token;
    ASSERT_TRUE(token.ParseFromString(bytes({0x0a, 0x01, 0xc3})));
    EXPECT_EQ(token.text(), bytes({0xc3}));
}

}  // namespace

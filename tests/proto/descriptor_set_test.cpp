// The descriptor set compiled into the binary is what reflection serves: it
// must hold the nine schema files as they were generated, with their comments.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <set>
#include <string>

#include "velmarin/v1/catalog.pb.h"
#include "velmarin/v1/descriptor_set.hpp"
#include "velmarin/v1/formatting.pb.h"
#include "velmarin/v1/formatting_compat.pb.h"
#include "velmarin/v1/relay.pb.h"
#include "velmarin/v1/session.pb.h"
#include "velmarin/v1/transcription.pb.h"

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// Each call parses the built-in bytes afresh, so a test owns the set it gets and may change it.
// The check is an EXPECT because gtest's ASSERT macros return void and cannot be used in a
// function that returns a value.
FileDescriptorSet embedded() {
    FileDescriptorSet set;
    const auto bytes = velmarin::v1::descriptor_set();
    EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return set;
}

TEST(DescriptorSet, HoldsExactlyTheNineSchemaFiles) {
    const auto set = embedded();
    std::set<std::string> names;
    for (const auto& file : set.file()) {
        names.insert(file.name());
    }
    // Comparing whole sets fails on a missing file as well as on an extra one, and the order of
    // the files does not matter.
    EXPECT_EQ(names, (std::set<std::string>{
                         "velmarin/v1/common.proto", "velmarin/v1/transcription.proto",
                         "velmarin/v1/formatting.proto", "velmarin/v1/formatting_compat.proto",
                         "velmarin/v1/catalog.proto", "velmarin/v1/session.proto",
                         "velmarin/v1/handoff.proto", "velmarin/v1/peering.proto",
                         "velmarin/v1/relay.proto"}));
}

TEST(DescriptorSet, MatchesTheGeneratedCode) {
    // Naming one type of every file links the generated code of all nine.
    const auto* pool = velmarin::v1::RelayDeliverRequest::descriptor()->file()->pool();
    for (const auto* linked :
         {velmarin::v1::TranscribeRequest::descriptor(),
          velmarin::v1::PrepareModelRequest::descriptor(),
          velmarin::v1::CompleteRequest::descriptor(), velmarin::v1::ServerInfo::descriptor(),
          velmarin::v1::IntroduceRequest::descriptor()}) {
        // The loop in this test looks files up by name in this one pool, so the types named here
        // have to be registered in it.
        ASSERT_EQ(linked->file()->pool(), pool);
    }
    const auto set = embedded();
    // Taken by value, because the source information is stripped from each file before it is
    // compared.
    for (auto file : set.file()) {
        SCOPED_TRACE(file.name());
        const auto* generated = pool->FindFileByName(file.name());
        ASSERT_NE(generated, nullptr);
        FileDescriptorProto expected;
        generated->CopyTo(&expected);
        // CopyTo leaves json_name out, so it is filled in separately to match the embedded files,
        // which carry it.
        generated->CopyJsonNameTo(&expected);
        // Descriptors from generated code hold no comments or source positions, so these are
        // dropped from the embedded side too. CarriesTheSchemaComments checks them instead.
        file.clear_source_code_info();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(file, expected));
    }
}

TEST(DescriptorSet, CarriesTheSchemaComments) {
    const auto set = embedded();
    for (const auto& file : set.file()) {
        SCOPED_TRACE(file.name());
        int commented = 0;
        for (const auto& location : file.source_code_info().location()) {
            if (!location.leading_comments().empty() ||
                !location.leading_detached_comments().empty()) {
                ++commented;
            }
        }
        EXPECT_GT(commented, 0);
    }
    // The comment of Token.text's message, which explains why it is bytes.
    google::protobuf::DescriptorPool pool;
    // BuildFile needs the imports of a file to be in the pool already, so this also requires the
    // set to list dependencies before the files that use them.
    for (const auto& file : set.file()) {
        ASSERT_NE(pool.BuildFile(file), nullptr);
    }
    google::protobuf::SourceLocation location;
    // Only a pool built from files with source information can answer this, which is why the test
    // fills its own.
    ASSERT_TRUE(pool.FindMessageTypeByName("velmarin.v1.Token")->GetSourceLocation(&location));
    EXPECT_NE(location.leading_comments.find("fragment of a multi-byte"), std::string::npos);
}

}  // namespace

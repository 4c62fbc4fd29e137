// Reflection v1 and health over loopback, as grpcurl or a load balancer asks.
#include "services/reflection.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "loopback.hpp"
#include "services/health.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/descriptor_set.hpp"

namespace velmarin::services {
namespace {

namespace reflection = grpc::reflection::v1;
using testing_support::Loopback;

// service is declared before loopback because loopback is given its address and has to be
// destroyed first.
struct Reflection : ::testing::Test {
    ReflectionService service{v1::descriptor_set()};
    Loopback loopback{{&service}};

    // Asks each request in turn on one stream.
    std::vector<reflection::ServerReflectionResponse> ask(
        const std::vector<reflection::ServerReflectionRequest>& requests) {
        auto stub = reflection::ServerReflection::NewStub(loopback.channel());
        grpc::ClientContext context;
        auto stream = stub->ServerReflectionInfo(&context);
        std::vector<reflection::ServerReflectionResponse> answers;
        // Writes one request and reads one answer in turn, so answers.at(i) belongs to
        // requests[i]. The checks are not fatal, since a fatal one needs a function that returns
        // void; after a failed Read an empty answer is still added and the positions hold.
        for (const auto& request : requests) {
            EXPECT_TRUE(stream->Write(request));
            reflection::ServerReflectionResponse answer;
            EXPECT_TRUE(stream->Read(&answer));
            answers.push_back(answer);
        }
        // Tells the server that no more requests come, so that it can end the stream. The OK below
        // also proves that no earlier request had ended it with an error.
        stream->WritesDone();
        EXPECT_TRUE(stream->Finish().ok());
        return answers;
    }

    static std::vector<google::protobuf::FileDescriptorProto> files(
        const reflection::ServerReflectionResponse& answer) {
        std::vector<google::protobuf::FileDescriptorProto> files;
        for (const auto& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
            // The protocol carries each file as serialized bytes, which are parsed back here. An
            // answer that holds an error has no files and gives an empty list.
            files.emplace_back().ParseFromString(bytes);
        }
        return files;
    }
};

reflection::ServerReflectionRequest list_services() {
    reflection::ServerReflectionRequest request;
    // Setting this field is what selects the listing among the kinds of request. A request with
    // none of them set is the INVALID_ARGUMENT case tested below.
    request.set_list_services("*");
    return request;
}

reflection::ServerReflectionRequest containing_symbol(const std::string& symbol) {
    reflection::ServerReflectionRequest request;
    // Takes the full name with its package and no leading dot. A service, a method or a type
    // nested in a message will do.
    request.set_file_containing_symbol(symbol);
    return request;
}

reflection::ServerReflectionRequest by_filename(const std::string& name) {
    reflection::ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return request;
}

TEST_F(Reflection, ListsTheNineServicesAndItself) {
    const auto answers = ask({list_services()});
    std::vector<std::string> names;
    for (const auto& service : answers.at(0).list_services_response().service()) {
        names.push_back(service.name());
    }
    // Compares the order too, so a service that is added or moved changes this list as well as the
    // count of 10 checked further down.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "velmarin.v1.Transcription", "velmarin.v1.Formatting",
                  "velmarin.v1.FormattingCompat", "velmarin.v1.Catalog", "velmarin.v1.Session",
                  "velmarin.v1.Pairing", "velmarin.v1.Handoff", "velmarin.v1.Peering",
                  "velmarin.v1.Relay", "grpc.reflection.v1.ServerReflection"}));
}

TEST_F(Reflection, AnswersASymbolWithItsFileAndEveryImportWithComments) {
    const auto answers =
        ask({containing_symbol("velmarin.v1.Relay"), containing_symbol("velmarin.v1.Relay.Offer"),
             containing_symbol("velmarin.v1.AudioFormat.Encoding")});
    const auto relay = files(answers.at(0));
    std::vector<std::string> names;
    for (const auto& file : relay) {
        names.push_back(file.name());
    }
    // The file that defines the symbol comes first and its imports follow, which is why the other
    // checks can look at position 0 alone.
    EXPECT_EQ(names,
              (std::vector<std::string>{"velmarin/v1/relay.proto", "velmarin/v1/handoff.proto",
                                        "velmarin/v1/peering.proto"}));
    // protoc leaves comments out of a descriptor set unless told to include source info, so this
    // fails if the set is built without it. Either the known phrase or any detached comment is
    // enough.
    bool commented = false;
    for (const auto& location : relay.at(0).source_code_info().location()) {
        commented = commented ||
                    location.leading_comments().find("splice two streams") != std::string::npos ||
                    location.leading_detached_comments_size() > 0;
    }
    EXPECT_TRUE(commented);
    // A method leads to the file of its service, and in the next check a nested name leads to the
    // file of its outer message.
    EXPECT_EQ(files(answers.at(1)).at(0).name(), "velmarin/v1/relay.proto");
    EXPECT_EQ(files(answers.at(2)).at(0).name(), "velmarin/v1/transcription.proto");
}

TEST_F(Reflection, AnswersAFileByName) {
    const auto answers =
        ask({by_filename("velmarin/v1/common.proto"), by_filename("velmarin/v1/catalog.proto")});
    // common.proto comes back alone, so it brings no imports; catalog.proto below gives two files,
    // itself and one import.
    ASSERT_EQ(files(answers.at(0)).size(), 1u);
    EXPECT_EQ(files(answers.at(0)).at(0).message_type(0).name(), "RequestContext");
    EXPECT_EQ(files(answers.at(1)).size(), 2u);
}

// The reflection service can also be looked up by its own name, and its file comes back without
// any import.
TEST_F(Reflection, DescribesItself) {
    const auto answers = ask({containing_symbol("grpc.reflection.v1.ServerReflection")});
    ASSERT_EQ(files(answers.at(0)).size(), 1u);
    EXPECT_EQ(files(answers.at(0)).at(0).name(), "grpc/reflection/v1/reflection.proto");
}

// The five requests go over one stream. Errors travel inside the answers and not as the stream's
// status, so the listing asked for last must still succeed.
TEST_F(Reflection, RefusesWhatItDoesNotHoldAndKeepsTheStreamOpen) {
    reflection::ServerReflectionRequest extension;
    extension.mutable_file_containing_extension()->set_containing_type("velmarin.v1.Begin");
    extension.mutable_file_containing_extension()->set_extension_number(100);
    const auto answers =
        ask({by_filename("velmarin/v1/missing.proto"), containing_symbol("velmarin.v1.Nothing"),
             extension, reflection::ServerReflectionRequest{}, list_services()});
    // Answers 0 to 2 are the unknown file, the unknown symbol and the unknown extension. Answer 3
    // belongs to the empty request, which is malformed rather than unknown and so gets a different
    // code.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers.at(i).error_response().error_code(),
                  static_cast<int>(grpc::StatusCode::NOT_FOUND));
    }
    EXPECT_EQ(answers.at(3).error_response().error_code(),
              static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
    EXPECT_EQ(answers.at(4).list_services_response().service_size(), 10);
    // The answer repeats its request, which lets a client match an error to what it asked.
    EXPECT_EQ(answers.at(1).original_request().file_containing_symbol(), "velmarin.v1.Nothing");
}

// The empty default service name asks about the server as a whole. The response is meaningful only
// when the returned status is OK.
grpc::Status check_health(const std::shared_ptr<grpc::Channel>& channel,
                          grpc::health::v1::HealthCheckResponse& response,
                          const std::string& service = "") {
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext context;
    grpc::health::v1::HealthCheckRequest request;
    request.set_service(service);
    return stub->Check(&context, request, &response);
}

TEST(Health, TheMainListenerAnswersServingForItselfAndTwoServices) {
    // The order is enable, build the server, then mark it. gRPC decides on its built-in health
    // service when a server is built, and mark_serving needs the running server.
    enable_health_service();
    ReflectionService reflection(v1::descriptor_set());
    Loopback loopback({&reflection});
    mark_serving(loopback.server());
    for (const auto* service : {"", "velmarin.v1.Catalog", "velmarin.v1.Transcription"}) {
        grpc::health::v1::HealthCheckResponse response;
        ASSERT_TRUE(check_health(loopback.channel(), response, service).ok()) << service;
        EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING) << service;
    }
    // Session was never marked, so the health service does not know the name. That is NOT_FOUND,
    // not a "not serving" answer.
    grpc::health::v1::HealthCheckResponse response;
    EXPECT_EQ(check_health(loopback.channel(), response, "velmarin.v1.Session").error_code(),
              grpc::StatusCode::NOT_FOUND);
}

TEST(Health, AServerCanLeaveItOut) {
    enable_health_service();
    ReflectionService reflection(v1::descriptor_set());
    // The option applies to this one server, although health was enabled just before.
    // UNIMPLEMENTED is gRPC's answer for a method the server does not have, so the service is
    // absent and not merely unhealthy.
    Loopback loopback({&reflection}, &leave_out_health_service);
    grpc::health::v1::HealthCheckResponse response;
    EXPECT_EQ(check_health(loopback.channel(), response).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ReflectionIdle, AStreamThatAsksNothingEndsAtTheIdleLimitAndOneThatAsksStaysOpen) {
    using namespace std::chrono_literals;
    // Sets a limit of one second to keep the test short. The two streams below are opened one
    // after the other and fit within the three allowed.
    auto limits = std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 4, .token_free_streams = 3, .idle_limit = 1s});
    ReflectionService service(v1::descriptor_set(), limits);
    Loopback loopback({&service});
    auto stub = reflection::ServerReflection::NewStub(loopback.channel());
    reflection::ServerReflectionResponse answer;

    // Asks every 200 ms for twice the idle limit: each request starts its time again.
    grpc::ClientContext asking;
    // Only a guard against hanging; it has to be longer than the two seconds of asking below.
    asking.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    auto busy = stub->ServerReflectionInfo(&asking);
    // Ten rounds of 200 ms make 2 s. A limit counted from the start of the stream would end it
    // after about 1 s, near the fifth round, and a later Write or Read would fail.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(busy->Write(list_services()));
        ASSERT_TRUE(busy->Read(&answer));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(busy->Write(list_services()));
    EXPECT_TRUE(busy->Read(&answer));
    busy->WritesDone();
    EXPECT_TRUE(busy->Finish().ok());

    // Asks once, then nothing: the server ends it, long before the client's own deadline.
    grpc::ClientContext silent_context;
    silent_context.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    auto silent = stub->ServerReflectionInfo(&silent_context);
    ASSERT_TRUE(silent->Write(list_services()));
    ASSERT_TRUE(silent->Read(&answer));
    // Blocks until the server gives up on the silent stream, about one second after the request.
    EXPECT_FALSE(silent->Read(&answer));
    // CANCELLED shows that the server ended the stream. Had the client's own deadline passed
    // first, the code would be DEADLINE_EXCEEDED.
    EXPECT_EQ(silent->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace velmarin::services

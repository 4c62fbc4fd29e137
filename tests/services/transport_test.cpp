// What the transport takes and refuses once the server's settings are applied.
#include "services/transport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_tokens.hpp"
#include "loopback.hpp"
#include "services/catalog_server.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

namespace velmarin::services {
namespace {

using testing_support::Loopback;

// Answers VerifyModel with the length of the model id it was sent.
class MeasuringCatalog final : public Catalog {
  public:
    grpc::Status verify_model(Call&, const v1::VerifyModelRequest& request,
                              v1::VerifyModelResponse& response) override {
        response.set_intact(!request.model_id().empty());
        return grpc::Status::OK;
    }
};

struct Transport : ::testing::Test {
    CatalogServer catalog{std::make_shared<MeasuringCatalog>(),
                          std::make_shared<testing_support::FakeTokens>()};
    Loopback loopback{{&catalog},
                      [](grpc::ServerBuilder& builder) { apply_transport_settings(builder); }};
    std::unique_ptr<v1::Catalog::Stub> stub = v1::Catalog::NewStub(loopback.channel());

    grpc::Status verify(const v1::VerifyModelRequest& request,
                        grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer good");
        context.set_compression_algorithm(compression);
        v1::VerifyModelResponse response;
        return stub->VerifyModel(&context, request, &response);
    }
};

TEST_F(Transport, RequestMessagesUpToFourMebibytesAreTaken) {
    // Field 2: one byte of tag, four of length, then the text.
    v1::VerifyModelRequest request;
    request.set_model_id(std::string(4'194'304 - 5, 'm'));
    ASSERT_EQ(request.ByteSizeLong(), 4'194'304u);
    EXPECT_TRUE(verify(request).ok());

    // Larger is refused as out of range, never as "busy": a client must not send it again.
    request.mutable_model_id()->push_back('m');
    const auto refused = verify(request);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(refused.error_message(),
              "Error, decoded message length too large: found 4194305 bytes, the limit is: "
              "4194304 bytes");
    request.set_model_id(std::string(10'000'000, 'm'));
    EXPECT_EQ(verify(request).error_code(), grpc::StatusCode::OUT_OF_RANGE);
}

TEST_F(Transport, CompressedRequestsAreRefused) {
    v1::VerifyModelRequest request;
    request.set_model_id(std::string(4096, 'm'));
    EXPECT_TRUE(verify(request).ok());
    for (const auto compression : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
        EXPECT_EQ(verify(request, compression).error_code(), grpc::StatusCode::UNIMPLEMENTED)
            << compression;
    }
}

}  // namespace
}  // namespace velmarin::services

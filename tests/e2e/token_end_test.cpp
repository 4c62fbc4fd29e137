// Calls that outlive the access token they came with: once it has ended they are their address's,
// and give way to the workstation the token was issued to.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flooded_server.hpp"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";
// What the server lets one connection hold at once.
constexpr int kStreamsPerConnection = 32;
// Tokens issued for a second, taken for the leeway after it: a token ends in about half a minute.
constexpr auto kTokenEndsWithin = std::chrono::seconds(60);

// A practice server issuing short tokens, with an enrolled workstation signed in.
class TokenEnd : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start("", {{"VELMARIN_TEST_ACCESS_TOKEN_SECONDS", "1"}}));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation_));
    }

    static grpc::Status list_models(const std::shared_ptr<grpc::Channel>& on,
                                    const std::string& token) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListModelsResponse response;
        return v1::Catalog::NewStub(on)->ListModels(&context, {}, &response);
    }

    // A new token for the workstation, asked for on `on`; empty when refused.
    std::string renewed(const std::shared_ptr<grpc::Channel>& on) const {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        v1::AuthenticateRequest request;
        request.set_device_id(workstation_.device_id);
        request.set_device_secret(workstation_.device_secret);
        v1::AuthenticateResponse response;
        const auto status = v1::Session::NewStub(on)->Authenticate(&context, request, &response);
        return status.ok() ? response.access_token() : std::string();
    }

    SignedInWorkstation workstation_;
};

// A thief with the workstation's token holds 2 connections of Health Watches whose requests have
// ended. Once that token has ended they are the thief's address's, and every call of the
// workstation, renewed on its own channel, is answered.
TEST_P(TokenEnd, AThiefsFinishedCallsGiveWayOnceTheStolenTokenHasEnded) {
    std::vector<std::unique_ptr<RawH2>> thief;
    for (int connection = 0; connection < 2; ++connection) {
        auto& held = thief.emplace_back(
            std::make_unique<RawH2>(port_, RawH2::Options{.tls = true, .source = "127.0.5.1"}));
        std::string calls;
        for (std::uint32_t stream = 1; stream < 2 * kStreamsPerConnection; stream += 2) {
            calls +=
                RawH2::headers({.stream = stream,
                                .path = kWatch,
                                .extra = {{"authorization", "Bearer " + workstation_.token}}}) +
                RawH2::message(stream, "");
        }
        ASSERT_TRUE(held->send(calls));
    }
    for (auto& held : thief) {
        EXPECT_TRUE(velmarin::testing::wait_until([&] {
            held->drain();
            return held->data_frames() >= kStreamsPerConnection;
        })) << "the thief's watches were not all answered: "
            << held->data_frames() << " answers, " << held->resets_received() << " resets";
    }

    const auto own = channel();
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            return list_models(channel(), workstation_.token).error_code() ==
                   grpc::StatusCode::UNAUTHENTICATED;
        },
        kTokenEndsWithin))
        << "the stolen token did not end";
    std::string token;
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return !(token = renewed(own)).empty(); },
                                              std::chrono::seconds(10)));

    int refused = 0;
    std::string failure;
    for (int call = 0; call < 20; ++call) {
        const auto status = list_models(own, token);
        if (!status.ok()) {
            ++refused;
            failure = status.error_message();
        }
    }
    EXPECT_EQ(refused, 0) << "of 20 calls; the last: " << failure;
}

INSTANTIATE_TEST_SUITE_P(Practice, TokenEnd, ::testing::Values(true));

}  // namespace
}  // namespace velmarin::e2e

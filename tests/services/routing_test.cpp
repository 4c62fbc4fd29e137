// Every method of the nine services, called over loopback as a client would:
// it reaches its own handler operation, behind the bearer check where its
// service is mounted behind it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sync/panic_counter.hpp"
#include "fake_tokens.hpp"
#include "loopback.hpp"
#include "recording_handlers.hpp"
#include "servers.hpp"

namespace velmarin::services {
namespace {

using testing_support::call_method;
using testing_support::FakeTokens;
using testing_support::Loopback;
using testing_support::Servers;

// Drives a table of gRPC paths through a loopback channel and judges each call by the status that
// comes back. With the recording handlers the status message names the operation that ran and the
// caller it saw, so one string shows both the dispatch and the bearer check. With the plain
// service classes the same table shows what an operation answers when nothing overrides it. The
// table is shared by the looping tests, so a method without a row here is not exercised by them.
// The fixtures build the token authority first, then the servers, then the loopback that serves
// them.
struct Route {
    const char* path;
    // First word of the message expected from the recording handler. It is not unique: Handoff and
    // Relay both have "ping", so a failure is told apart by the traced path.
    const char* operation;
    // True when the call must carry an accepted token and the handler sees device:d1. False when
    // the handler runs without one and sees nobody, even if a good token was sent.
    bool checked;
};

// clang-format off
const std::vector<Route> routes = {
    {"/velmarin.v1.Transcription/Transcribe", "transcribe", true},
    {"/velmarin.v1.Transcription/TranscribeStored", "transcribe_stored", true},
    {"/velmarin.v1.Formatting/PrepareModel", "prepare_model", true},
    {"/velmarin.v1.Formatting/LabelSegments", "label_segments", true},
    {"/velmarin.v1.FormattingCompat/Complete", "complete_compat", true},
    {"/velmarin.v1.Catalog/GetServerInfo", "get_server_info", true},
    {"/velmarin.v1.Catalog/ListModels", "list_models", true},
    {"/velmarin.v1.Catalog/EnsureModel", "ensure_model", true},
    {"/velmarin.v1.Catalog/VerifyModel", "verify_model", true},
    {"/velmarin.v1.Catalog/DeleteModel", "delete_model", true},
    {"/velmarin.v1.Session/Introduce", "introduce", false},
    {"/velmarin.v1.Session/GetClientRelease", "get_client_release", false},
    {"/velmarin.v1.Session/DownloadClient", "download_client", false},
    {"/velmarin.v1.Session/Enroll", "enroll", false},
    {"/velmarin.v1.Session/Authenticate", "authenticate", false},
    {"/velmarin.v1.Session/Revoke", "revoke", false},
    {"/velmarin.v1.Session/ListDevices", "list_devices", false},
    {"/velmarin.v1.Session/Shutdown", "shutdown", false},
    {"/velmarin.v1.Pairing/Pair", "pair", false},
    {"/velmarin.v1.Handoff/Deliver", "deliver", true},
    {"/velmarin.v1.Handoff/FetchAudio", "fetch_audio", true},
    {"/velmarin.v1.Handoff/RequestRecall", "request_recall", true},
    {"/velmarin.v1.Handoff/Unpair", "unpair", true},
    {"/velmarin.v1.Handoff/Ping", "ping", true},
    {"/velmarin.v1.Peering/Enable", "enable", true},
    {"/velmarin.v1.Peering/Disable", "disable", true},
    {"/velmarin.v1.Peering/OpenWindow", "open_window", true},
    {"/velmarin.v1.Peering/SetPeers", "set_peers", true},
    {"/velmarin.v1.Peering/Inbound", "inbound", true},
    {"/velmarin.v1.Peering/CompleteDelivery", "complete_delivery", true},
    {"/velmarin.v1.Peering/CompleteRecall", "complete_recall", true},
    {"/velmarin.v1.Peering/PushAudio", "push_audio", true},
    {"/velmarin.v1.Peering/Browse", "browse", true},
    {"/velmarin.v1.Relay/Attach", "attach", true},
    {"/velmarin.v1.Relay/CompleteDelivery", "complete_delivery", true},
    {"/velmarin.v1.Relay/CompleteRecall", "complete_recall", true},
    {"/velmarin.v1.Relay/Deliver", "deliver", true},
    {"/velmarin.v1.Relay/RequestRecall", "request_recall", true},
    {"/velmarin.v1.Relay/Unpair", "unpair", true},
    {"/velmarin.v1.Relay/Ping", "ping", true},
    {"/velmarin.v1.Relay/PutAudio", "put_audio", true},
    {"/velmarin.v1.Relay/GetAudio", "get_audio", true},
    {"/velmarin.v1.Relay/AudioHeld", "audio_held", true},
    {"/velmarin.v1.Relay/Directory", "directory", true},
    {"/velmarin.v1.Relay/Offer", "offer", true},
    {"/velmarin.v1.Relay/Join", "join", true},
};
// clang-format on

const std::optional<std::string> kNoToken;
// The whole authorization value, scheme included. Accepted calls made with it are expected to show
// up as device:d1.
const std::optional<std::string> kGoodToken = "Bearer good";
// Correct scheme with a token that is refused, which gives a different message from having no
// bearer token at all.
const std::optional<std::string> kWrongToken = "Bearer wrong";

// GoogleTest builds a new fixture for each test, so the tokens recorded by one test don't leak
// into the next. The pointer is kept here so that a test can inspect the same object its servers
// were given.
struct Routing : ::testing::Test {
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
};

struct RecordingRouting : Routing {
    // Must stay declared above the loopback: members are initialised in declaration order, and the
    // loopback's initialiser calls servers.all(). Destruction runs in reverse, so the loopback
    // goes away while the servers still exist.
    Servers servers{tokens,
                    std::make_shared<testing_support::RecordingTranscription>(),
                    std::make_shared<testing_support::RecordingFormatting>(),
                    std::make_shared<testing_support::RecordingFormattingCompat>(),
                    std::make_shared<testing_support::RecordingCatalog>(),
                    std::make_shared<testing_support::RecordingSession>(),
                    std::make_shared<testing_support::RecordingPairing>(),
                    std::make_shared<testing_support::RecordingHandoff>(),
                    std::make_shared<testing_support::RecordingPeering>(),
                    std::make_shared<testing_support::RecordingRelay>()};
    Loopback loopback{servers.all()};
};

// The good token goes to unchecked methods as well, which shows that they ignore it: Handoff/Ping
// must answer "ping as device:d1", but Session/Enroll "enroll as nobody".
TEST_F(RecordingRouting, EveryMethodReachesItsOperationWithTheCaller) {
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        const auto status = call_method(loopback.channel(), route.path, kGoodToken);
        // ABORTED is how a recording handler ends its call, which keeps it distinct from the
        // UNAUTHENTICATED of a refused token and the UNIMPLEMENTED of an unknown path.
        EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
        EXPECT_EQ(status.error_message(),
                  std::string(route.operation) + (route.checked ? " as device:d1" : " as nobody"));
    }
}

TEST_F(RecordingRouting, CheckedMethodsNeedAnAcceptedToken) {
    for (const auto& route : routes) {
        if (!route.checked) {
            continue;
        }
        SCOPED_TRACE(route.path);
        // Three of the cases count as having no token: no value, another scheme, and "bearer" in
        // lower case, since the scheme is matched with its exact case. Only a value that starts
        // with the proper scheme gets as far as being judged and refused.
        for (const auto& [authorization, message] :
             std::vector<std::pair<std::optional<std::string>, std::string>>{
                 {kNoToken, "this call needs an access token"},
                 {"Basic good", "this call needs an access token"},
                 {"bearer good", "this call needs an access token"},
                 {kWrongToken, "the access token was not accepted"}}) {
            const auto status = call_method(loopback.channel(), route.path, authorization);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
            // The code is the same for all four cases, so only the message shows which of the two
            // refusals took place.
            EXPECT_EQ(status.error_message(), message);
        }
    }
}

TEST_F(RecordingRouting, UncheckedServicesNeverLookAtTheToken) {
    for (const auto& route : routes) {
        if (route.checked) {
            continue;
        }
        SCOPED_TRACE(route.path);
        // A missing token and a refused one would both stop a checked call, so reaching the
        // handler with either shows that no check stands in front of it.
        for (const auto& authorization : {kNoToken, kWrongToken}) {
            const auto status = call_method(loopback.channel(), route.path, authorization);
            EXPECT_EQ(status.error_message(), std::string(route.operation) + " as nobody");
        }
    }
    // Checked after all the calls, because the handler's answer alone would not reveal a token
    // that was looked up and then ignored.
    EXPECT_TRUE(tokens->presented.empty());
}

// Paths are matched exactly: a change of case, a trailing slash or an unknown service all miss.
// The good token rules out a refusal as the reason for the failure.
TEST_F(RecordingRouting, APathThatDiffersFromAMethodIsUnimplemented) {
    for (const auto* path :
         {"/velmarin.v1.Transcription/transcribe", "/velmarin.v1.Transcription/Transcribe/",
          "/velmarin.v1.Session/introduce", "/velmarin.v1.Handoff/ping",
          "/velmarin.v1.Nothing/Ping"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call_method(loopback.channel(), path, kGoodToken).error_code(),
                  grpc::StatusCode::UNIMPLEMENTED);
    }
}

struct DefaultRouting : Routing {
    // The service classes themselves, with no overrides, so each call ends in the default answer
    // of its operation. The declaration order matters here as it does in the recording fixture.
    Servers servers{tokens,
                    std::make_shared<Transcription>(),
                    std::make_shared<Formatting>(),
                    std::make_shared<FormattingCompat>(),
                    std::make_shared<Catalog>(),
                    std::make_shared<Session>(),
                    std::make_shared<Pairing>(),
                    std::make_shared<Handoff>(),
                    std::make_shared<Peering>(),
                    std::make_shared<Relay>()};
    Loopback loopback{servers.all()};
};

TEST_F(DefaultRouting, OperationsNobodyServesYetAreUnimplemented) {
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        // The good token is needed to get past the bearer check; without it the checked rows would
        // end in UNAUTHENTICATED before reaching the default operation.
        const auto status = call_method(loopback.channel(), route.path, kGoodToken);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        // Copied into a string so that the comparisons below compare characters, not pointers.
        const std::string path = route.path;
        if (path == "/velmarin.v1.Transcription/TranscribeStored") {
            EXPECT_EQ(status.error_message(), "stored audio arrives with the release 2 data plane");
        } else if (path == "/velmarin.v1.Formatting/LabelSegments") {
            EXPECT_EQ(status.error_message(),
                      "sentence labelling arrives once the context arithmetic and the prompts "
                      "move here; use FormattingCompat.Complete until then");
        } else {
            // Apart from the two operations above, which tell the client why they are not served,
            // the defaults carry no text.
            EXPECT_EQ(status.error_message(), "");
        }
    }
}

// Overrides a single operation, so the others keep their default answer and can be used to probe
// the server after the throw.
class ThrowingCatalog final : public Catalog {
  public:
    grpc::Status list_models(Call&, const v1::ListModelsRequest&,
                             v1::ListModelsResponse&) override {
        throw std::runtime_error("a fault in the handler");
    }
};

TEST_F(Routing, AHandlerThatThrowsIsCountedAndTheServerCarriesOn) {
    // Declared before the loopback so that it outlives it; the loopback is handed only a pointer
    // to this local.
    CatalogServer catalog(std::make_shared<ThrowingCatalog>(), tokens);
    Loopback loopback({&catalog});
    // The count is read beforehand and compared as a difference, so panics counted earlier in the
    // same process don't affect the result.
    const auto panics = app::panic_count();

    const auto status =
        call_method(loopback.channel(), "/velmarin.v1.Catalog/ListModels", kGoodToken);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(app::panic_count(), panics + 1);
    // A second call on the same loopback, to an operation that doesn't throw. UNIMPLEMENTED is the
    // healthy answer here: it comes from the inherited default and shows that calls are still
    // dispatched.
    EXPECT_EQ(call_method(loopback.channel(), "/velmarin.v1.Catalog/VerifyModel", kGoodToken)
                  .error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(Routing, ACheckedServerCannotBeBuiltWithoutATokenAuthority) {
    // The handler is a real one, so the null token authority is the only thing the constructor can
    // object to. It is refused at construction, before any call could arrive.
    EXPECT_THROW(CatalogServer(std::make_shared<Catalog>(), nullptr), std::invalid_argument);
    // This server is built from a single pointer, and a null one is refused in the same way.
    EXPECT_THROW(SessionServer(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace velmarin::services

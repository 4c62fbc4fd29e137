/*
 * Checks what the session service answers when workstations are introduced, enrolled, signed in,
 * listed and revoked, when a stop is asked for, and when a client installer is looked up or
 * downloaded. Nearly all tests call the service directly with a hand-built server context, so a
 * status and its message are seen without a network; the idle limit is tested over a loopback
 * connection. The fixture owns the fakes and builds services over those same objects, so a test
 * arranges a case by changing a fake and reads the effect from it afterwards. State carries over
 * from step to step within a test, which makes the order of the steps part of the test.
 */
#include "services/session_service.hpp"

#include <fcntl.h>
#include <grpcpp/test/server_context_test_spouse.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_tokens.hpp"
#include "loopback.hpp"
#include "services/session_server.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/admin_password_fake.hpp"
#include "tests/app/fakes/audit_fake.hpp"
#include "tests/app/fakes/client_updates_fake.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/deployment_fake.hpp"
#include "tests/app/fakes/identity_fake.hpp"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::services {
namespace {

using grpc::StatusCode;
using testing_support::FakeTokens;

// The fake deployment is built with this code, so enrolling with it passes the code check. The
// wrong code used further down differs from it in the last character alone.
constexpr std::string_view kCode = "0ABCD-EFGHJ";

// Installers as a test lays them out: a platform's release, with its file or still on its way.
class Installers final : public app::ClientReleases {
  public:
    std::vector<app::ClientInstaller> offered() override { return {}; }
    std::optional<app::ClientInstaller> installer(domain::Platform platform) override {
        // Counted before the answer is chosen, so a zero proves that the service refused without
        // asking for an installer.
        ++asked;
        if (platform != domain::Platform::Windows || !release) {
            return std::nullopt;
        }
        // The path is passed on as it is: when it has no value, the service sees a release whose
        // file has not arrived, which is a different answer from no installer.
        return app::ClientInstaller{.release = *release, .path = path};
    }
    void refresh(std::stop_token) override {}

    std::optional<app::ClientRelease> release;
    std::optional<std::filesystem::path> path;
    // Calls to installer() since a test last set this to zero.
    int asked = 0;
};

// Holds one stop request and keeps every window it was offered, taken or not.
class ShutdownSlot final : public ShutdownRequests {
  public:
    // This takes and drops the lock on its own, so its answer may be out of date by the time a
    // window is sent. try_send() therefore checks the slot again under its own lock.
    bool has_room() override {
        std::lock_guard lock(mutex_);
        return !waiting_;
    }
    bool try_send(std::chrono::nanoseconds window) override {
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the slot is filled, in the same locked section, so the list keeps
            // the order in which the windows came.
            offered_.push_back(window);
            taken = !waiting_;
            if (taken) {
                waiting_ = window;
            }
        }
        // Signalled after the lock is released, so a woken test can read the slot at once. It is
        // signalled for a refused window too, which makes the event count offers and not accepted
        // stops.
        sent_.notify();
        return taken;
    }
    std::optional<std::chrono::nanoseconds> waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The stopping server took the request: the slot is free again.
    void take() {
        std::lock_guard lock(mutex_);
        waiting_.reset();
    }
    std::vector<std::chrono::nanoseconds> offered() {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    // Whether `times` windows have been offered within the limit.
    bool wait_offered(std::uint64_t times) {
        // The count runs over the slot's whole life and take() does not reset it. A test that has
        // seen one offer waits for 2 to see the next.
        return sent_.wait(velmarin::testing::kEventLimit, times);
    }

  private:
    // Guards `waiting_` and `offered_`, so a window may be sent from another thread than the one
    // the test reads on.
    std::mutex mutex_;
    std::optional<std::chrono::nanoseconds> waiting_;
    std::vector<std::chrono::nanoseconds> offered_;
    velmarin::testing::Event sent_;
};

// Keeps every chunk written; `on_write` runs after each.
class ChunkWriter final : public grpc::ServerWriterInterface<v1::ClientChunk> {
  public:
    void SendInitialMetadata() override {}
    // The chunk is kept even when the result is false, so a writer whose client has left still
    // shows the one write that told the service so.
    bool Write(const v1::ClientChunk& chunk, grpc::WriteOptions) override {
        sizes.push_back(chunk.data().size());
        bytes += chunk.data();
        if (on_write) {
            on_write();
        }
        return open;
    }

    // One entry for each write. `bytes` joins the chunks and loses where one ended, so the chunk
    // size can be checked only here.
    std::vector<std::size_t> sizes;
    std::string bytes;
    bool open = true;
    // Runs inside Write, before the service gets its result back, so a test can change the world
    // between two chunks.
    std::function<void()> on_write;
};

// One call as the service sees it. `spouse` and `call` both refer to `context`, so the context is
// declared first and destroyed last. The subject stays empty, which leaves the metadata as the
// only sign of who is calling.
struct Caller {
    grpc::ServerContext context;
    grpc::testing::ServerContextTestSpouse spouse{&context};
    Call call{.context = context, .subject = std::nullopt};

    explicit Caller(std::optional<std::string> authorization = std::nullopt) {
        // Without a value no authorization entry is added at all. With one, the text is sent as it
        // stands, so the caller has to include the scheme, as in "Bearer owner".
        if (authorization) {
            spouse.AddClientMetadata("authorization", *authorization);
        }
    }
};

class SessionServiceTest : public ::testing::Test {
  protected:
    SessionServiceTest() {
        // The default initializers of the members below have run before this body does, so all the
        // fakes exist here. The use case shares them with the services, so resetting the password
        // or advancing the clock in a test reaches enrolment as well.
        enrol_ = std::make_shared<app::Enrol>(registry_, tokens_, pin_, password_, audit_, clock_);
    }

    // Each call makes a new service over the same fakes, so devices and audit events outlive the
    // service that produced them.
    SessionService practice(std::string ca_pem = "CA PEM") {
        return SessionService(SessionParts{
            .introduction = Introduction{.deployment_id = "0a1b2c3d", .ca_pem = std::move(ca_pem)},
            .tokens = tokens_,
            .client_releases = installers_,
            .update_policy = policy_,
            .stop_requests = stop_,
            .enrol = enrol_,
            .sidecar = false,
        });
    }
    // There is no introduction and the enrolment use case is null, so a sidecar has to refuse
    // those calls by its mode before it reaches for either of them.
    SessionService sidecar() {
        return SessionService(SessionParts{
            .introduction = std::nullopt,
            .tokens = tokens_,
            .client_releases = installers_,
            .update_policy = policy_,
            .stop_requests = stop_,
            .enrol = nullptr,
            .sidecar = true,
        });
    }

    v1::EnrollResponse enrolled(SessionService& service, const std::string& hwid) {
        Caller caller;
        v1::EnrollRequest request;
        request.set_enrolment_code(std::string(kCode));
        request.set_hwid(hwid);
        v1::EnrollResponse response;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a failure the test goes on with whatever is in the response.
        EXPECT_TRUE(service.enroll(caller.call, request, response).ok());
        return response;
    }

    std::shared_ptr<app::testing::FakeDeviceRegistry> registry_ =
        std::make_shared<app::testing::FakeDeviceRegistry>();
    std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
    // The deployment id is the one practice() introduces itself with.
    std::shared_ptr<app::testing::FakeDeployment> pin_ =
        std::make_shared<app::testing::FakeDeployment>("0a1b2c3d", std::string(kCode));
    // Set from the start, so enrolment works by default. A test takes it away to get the refusal
    // for a server without an administrator.
    std::shared_ptr<app::testing::FakeAdminPassword> password_ =
        std::make_shared<app::testing::FakeAdminPassword>("a long enough password");
    std::shared_ptr<app::testing::RecordingAuditLog> audit_ =
        std::make_shared<app::testing::RecordingAuditLog>();
    std::shared_ptr<app::testing::FakeClock> clock_ = std::make_shared<app::testing::FakeClock>();
    std::shared_ptr<Installers> installers_ = std::make_shared<Installers>();
    std::shared_ptr<app::testing::FakeUpdatePolicy> policy_ =
        std::make_shared<app::testing::FakeUpdatePolicy>();
    std::shared_ptr<ShutdownSlot> stop_ = std::make_shared<ShutdownSlot>();
    std::shared_ptr<app::Enrol> enrol_;
};

// One row of a refusal table. `authorization` is the whole header value with its scheme, and no
// value means that the header is not sent.
struct Refusal {
    std::string method;
    std::optional<std::string> authorization;
    StatusCode code;
    std::string message;
};

// Turns a method name into a call with a nearly empty request, so that what comes back is decided
// by the server's mode and the token. The response is dropped, since a refusal is told by its
// status alone.
grpc::Status call(SessionService& service, const std::string& method,
                  const std::optional<std::string>& authorization) {
    Caller caller(authorization);
    if (method == "Introduce") {
        v1::IntroduceResponse response;
        return service.introduce(caller.call, {}, response);
    }
    if (method == "Enroll") {
        // No hardware id is set, which a practice server would refuse for that reason. This
        // request is therefore of use only where the mode refuses first.
        v1::EnrollRequest request;
        request.set_enrolment_code(std::string(kCode));
        v1::EnrollResponse response;
        return service.enroll(caller.call, request, response);
    }
    if (method == "Authenticate") {
        v1::AuthenticateResponse response;
        return service.authenticate(caller.call, {}, response);
    }
    if (method == "Revoke") {
        v1::RevokeRequest request;
        // The refusal tests enrol nobody, so an owner who gets past the token check is told that
        // this device does not exist.
        request.set_device_id("device-1");
        v1::RevokeResponse response;
        return service.revoke(caller.call, request, response);
    }
    if (method == "ListDevices") {
        v1::ListDevicesResponse response;
        return service.list_devices(caller.call, {}, response);
    }
    // Any name not matched above ends up here, so a misspelt method in a table row would be tested
    // as a shutdown.
    v1::ShutdownResponse response;
    return service.shutdown(caller.call, {}, response);
}

// All rows run against the same service and fakes. The checks do not stop at a failure, and the
// trace names the row, so one run shows every row that is off.
void expect_refusals(SessionService& service, const std::vector<Refusal>& refusals) {
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.method + " with " + r.authorization.value_or("no token"));
        const auto status = call(service, r.method, r.authorization);
        EXPECT_EQ(status.error_code(), r.code);
        EXPECT_EQ(status.error_message(), r.message);
    }
}

// On a sidecar this one message answers Enroll, Authenticate, Revoke and ListDevices alike.
const std::string kSidecarRefusal =
    "a sidecar enrols no workstations; it serves only the workstation that started it";
// Both kinds of server say this to a valid workstation token: a sidecar for Shutdown, a practice
// server for Revoke and ListDevices.
const std::string kWorkstationRefusal =
    "a workstation may not manage the practice's workstations; use the server's admin page";
// Sent to the owner and to a caller without a token alike, because a practice server's mode rules
// out the shutdown whoever asks.
const std::string kPracticeShutdown =
    "only a sidecar may be shut down over the wire; stop a practice server through its service "
    "manager";

TEST_F(SessionServiceTest, ASidecarRefusesByModeBeforeLookingAtAnyToken) {
    auto service = sidecar();
    // The rows with no token must not come back as UNAUTHENTICATED, and the owner's token must not
    // change the answer: both would mean that a token was looked at before the mode. Shutdown is
    // the exception, as a sidecar does accept it from its owner, so its three rows climb from no
    // token to an unknown one to a known one without the right.
    expect_refusals(
        service,
        {
            {"Introduce", std::nullopt, StatusCode::FAILED_PRECONDITION,
             "a sidecar has no authority to introduce; it answers on loopback"},
            {"Enroll", std::nullopt, StatusCode::FAILED_PRECONDITION, kSidecarRefusal},
            {"Authenticate", "Bearer owner", StatusCode::FAILED_PRECONDITION, kSidecarRefusal},
            {"Revoke", std::nullopt, StatusCode::FAILED_PRECONDITION, kSidecarRefusal},
            {"Revoke", "Bearer owner", StatusCode::FAILED_PRECONDITION, kSidecarRefusal},
            {"ListDevices", std::nullopt, StatusCode::FAILED_PRECONDITION, kSidecarRefusal},
            {"Shutdown", std::nullopt, StatusCode::UNAUTHENTICATED,
             "this call needs an access token"},
            {"Shutdown", "Bearer nonsense", StatusCode::UNAUTHENTICATED,
             "the access token was not accepted"},
            {"Shutdown", "Bearer good", StatusCode::PERMISSION_DENIED, kWorkstationRefusal},
        });
    // Nine calls leave two entries. The first Shutdown row had no token to present, and the two
    // rows with the owner's token were refused before it was read. The tokens are listed without
    // their "Bearer " prefix.
    EXPECT_TRUE(tokens_->presented ==
                (std::vector<std::string>{"nonsense", "good"}));  // only Shutdown looked
    EXPECT_TRUE(audit_->events().empty());
}

TEST_F(SessionServiceTest, APracticeServerLetsOnlyTheOwnerManageAndNobodyShutItDown) {
    auto service = practice();
    // The rows get further step by step. A missing header, another scheme or an unprintable token
    // counts as no token; a readable but unknown one is not accepted; a workstation or a peer is
    // known but not allowed; the owner gets through to the registry. The two Shutdown rows give
    // the same answer with and without a token, so the mode is checked first there.
    expect_refusals(
        service,
        {
            {"Revoke", std::nullopt, StatusCode::UNAUTHENTICATED,
             "this call needs an access token"},
            {"Revoke", "Basic owner", StatusCode::UNAUTHENTICATED,
             "this call needs an access token"},
            {"Revoke", "Bearer \x01", StatusCode::UNAUTHENTICATED,
             "this call needs an access token"},
            {"ListDevices", "Bearer junk", StatusCode::UNAUTHENTICATED,
             "the access token was not accepted"},
            {"Revoke", "Bearer good", StatusCode::PERMISSION_DENIED, kWorkstationRefusal},
            {"ListDevices", "Bearer good", StatusCode::PERMISSION_DENIED, kWorkstationRefusal},
            {"ListDevices", "Bearer peer", StatusCode::PERMISSION_DENIED,
             "a paired workstation exchanges documents and nothing else"},
            {"Revoke", "Bearer owner", StatusCode::NOT_FOUND, "no device device-1"},
            {"Shutdown", "Bearer owner", StatusCode::PERMISSION_DENIED, kPracticeShutdown},
            {"Shutdown", std::nullopt, StatusCode::PERMISSION_DENIED, kPracticeShutdown},
        });
    // The owner's Revoke did reach the registry, but revoking a device that does not exist is not
    // recorded either.
    EXPECT_TRUE(audit_->events().empty());
}

TEST_F(SessionServiceTest, IntroducesTheDeploymentAndItsAuthority) {
    // The call carries no token, and whatever authority text the service was built with has to
    // come back unchanged.
    for (std::string ca : {"CA PEM", ""}) {
        auto service = practice(ca);
        Caller caller;
        v1::IntroduceResponse response;
        ASSERT_TRUE(service.introduce(caller.call, {}, response).ok());
        EXPECT_EQ(response.deployment_id(), "0a1b2c3d");
        EXPECT_EQ(response.ca_pem(), ca);
        EXPECT_EQ(response.protocol_major(), 1u);
    }
}

// The steps build on each other: the password is removed and restored, a device is enrolled and
// enrolled again, and the audit list at the end holds the events of all of them in order.
TEST_F(SessionServiceTest, EnrolsAuthenticatesAndRefusesAsTheUseCaseDecides) {
    auto service = practice();
    {
        password_->reset(std::nullopt);
        Caller caller;
        v1::EnrollRequest request;
        request.set_enrolment_code(std::string(kCode));
        // Within the 1024 bytes a field may have, but more than the audit log keeps of it, which
        // the last check of this test relies on.
        request.set_hwid(std::string(300, 'h'));
        v1::EnrollResponse response;
        const auto status = service.enroll(caller.call, request, response);
        EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.error_message(),
                  "this server has no administrator yet; ask whoever looks after it to set its "
                  "admin password");
        // Put back so that the next step is refused for its code and not for the missing
        // administrator.
        password_->reset("a long enough password");
    }
    {
        clock_->advance(std::chrono::minutes(2));
        Caller caller;
        v1::EnrollRequest request;
        request.set_enrolment_code("0ABCD-EFGHK");
        request.set_hwid("hw");
        v1::EnrollResponse response;
        const auto status = service.enroll(caller.call, request, response);
        EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(status.error_message(), "that is not this server's enrolment code");
    }

    Caller caller;
    v1::EnrollRequest request;
    request.set_enrolment_code(std::string(kCode));
    request.set_hwid("hw");
    request.set_device_name("Reception");
    request.set_client_version("");
    v1::EnrollResponse first;
    ASSERT_TRUE(service.enroll(caller.call, request, first).ok());
    EXPECT_EQ(first.device_id(), "device-1");
    EXPECT_EQ(registry_->device(domain::DeviceId("device-1"))->client_version, std::nullopt);

    v1::EnrollResponse again;
    request.set_device_name("Renamed");
    // The hardware id decides which device this is, so a new name with the same id gives the same
    // device. The secret is replaced, and the loop below shows that the first one no longer works.
    ASSERT_TRUE(service.enroll(caller.call, request, again).ok());
    EXPECT_EQ(again.device_id(), first.device_id());
    EXPECT_NE(again.device_secret(), first.device_secret());

    // Hands back the status together with the response, so one helper serves both the refused and
    // the accepted sign-ins. The version is a parameter because a successful sign-in stores it.
    const auto authenticate = [&](std::string id, std::string secret, std::string version) {
        v1::AuthenticateRequest a;
        a.set_device_id(std::move(id));
        a.set_device_secret(std::move(secret));
        a.set_client_version(std::move(version));
        v1::AuthenticateResponse response;
        Caller c;
        auto status = service.authenticate(c.call, a, response);
        return std::pair{status, response};
    };
    // The first pair is a known device with its old secret, the second an unknown device with a
    // secret that is valid for another. Both get the same message, so a caller cannot learn from
    // it which half was wrong.
    for (const auto& [id, secret] : std::vector<std::pair<std::string, std::string>>{
             {"device-1", first.device_secret()}, {"device-9", again.device_secret()}}) {
        auto [status, response] = authenticate(id, secret, "");
        EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(status.error_message(), "the workstation was not recognised");
    }
    auto [status, response] = authenticate("device-1", again.device_secret(), "2.1.0");
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.access_token(), "good");
    EXPECT_EQ(response.expires_in_s(), 900u);
    // Enrolment had left the version unset, so this value can only have come from the sign-in.
    EXPECT_EQ(registry_->device(domain::DeviceId("device-1"))->client_version, "2.1.0");

    // The id and secret were accepted a moment ago, so the failing store is all that differs. It
    // has to come out as INTERNAL with the store's own text, and not as a workstation that was not
    // recognised.
    registry_->fail(app::testing::FakeDeviceRegistry::Op::Get,
                    domain::StoreError::unavailable("disk I/O error"));
    auto [failed, nothing] = authenticate("device-1", again.device_secret(), "");
    EXPECT_EQ(failed.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "disk I/O error");

    const std::vector<std::string> kinds = [&] {
        std::vector<std::string> k;
        for (const auto& e : audit_->events()) {
            k.push_back(e.event);
        }
        return k;
    }();
    // The four sign-ins add a single event, although two of them were refused: not every refused
    // sign-in is recorded, and neither the successful one nor the failed store is.
    EXPECT_EQ(kinds, (std::vector<std::string>{"enrolment-refused", "enrolment-refused", "enrolled",
                                               "re-enrolled", "secret-rejected"}));
    // The hardware id was 300 bytes long and 128 of them are written, so a caller cannot fill the
    // log through this field.
    EXPECT_EQ(audit_->events()[0].detail,
              "this server has no administrator yet; ask whoever looks after it to set its admin "
              "password (hwid " +
                  std::string(128, 'h') + ")");
}

TEST_F(SessionServiceTest, AWorkstationMustNameItsHardwareAndKeepItsFieldsShort) {
    auto service = practice();
    // The bound includes 1024 itself: this length must pass and one byte more must fail.
    const std::string longest(1024, 'x');
    const std::string too_long(1025, 'x');
    struct Case {
        std::string hwid;
        std::string device_name;
        std::string user_hint;
        std::string client_version;
        StatusCode code;
        std::string message;
    };
    // Each refused row has a single field out of bounds, so its message shows which check fired.
    // The last row puts all four fields at the limit at once, which proves that the bound holds
    // for each field and not for their sum.
    const Case cases[] = {
        {.hwid = "",
         .device_name = "Reception",
         .user_hint = "",
         .client_version = "",
         .code = StatusCode::INVALID_ARGUMENT,
         .message = "the workstation sent no hardware id"},
        {.hwid = too_long,
         .device_name = "",
         .user_hint = "",
         .client_version = "",
         .code = StatusCode::INVALID_ARGUMENT,
         .message = "hwid is longer than 1024 bytes"},
        {.hwid = "hw-1",
         .device_name = too_long,
         .user_hint = "",
         .client_version = "",
         .code = StatusCode::INVALID_ARGUMENT,
         .message = "device_name is longer than 1024 bytes"},
        {.hwid = "hw-1",
         .device_name = "",
         .user_hint = too_long,
         .client_version = "",
         .code = StatusCode::INVALID_ARGUMENT,
         .message = "user_hint is longer than 1024 bytes"},
        {.hwid = "hw-1",
         .device_name = "",
         .user_hint = "",
         .client_version = too_long,
         .code = StatusCode::INVALID_ARGUMENT,
         .message = "client_version is longer than 1024 bytes"},
        {.hwid = longest,
         .device_name = longest,
         .user_hint = longest,
         .client_version = longest,
         .code = StatusCode::OK,
         .message = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Caller caller;
        v1::EnrollRequest request;
        request.set_enrolment_code(std::string(kCode));
        request.set_hwid(c.hwid);
        request.set_device_name(c.device_name);
        request.set_user_hint(c.user_hint);
        request.set_client_version(c.client_version);
        v1::EnrollResponse response;
        // The same service and fakes serve all rows, so anything a refused request stored or
        // logged would still be there for the checks after the loop.
        const auto status = service.enroll(caller.call, request, response);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
    }
    // The refusals left nothing behind: one device, enrolled by the one request that fitted.
    ASSERT_EQ(audit_->events().size(), 1u);
    EXPECT_EQ(audit_->events()[0].event, "enrolled");
    // This is the first id the registry gives out, so no refused request used one up.
    ASSERT_TRUE(registry_->device(domain::DeviceId("device-1")));
    EXPECT_EQ(registry_->device(domain::DeviceId("device-1"))->hwid, longest);

    // Signing in stores the version too, so the same bound holds there.
    Caller caller;
    v1::AuthenticateRequest request;
    request.set_device_id("device-1");
    // A wrong secret on purpose. The answer is still about the length of the version, and the
    // audit log stays at one event, so the lengths are checked before the secret is.
    request.set_device_secret("whatever");
    request.set_client_version(too_long);
    v1::AuthenticateResponse response;
    const auto status = service.authenticate(caller.call, request, response);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "client_version is longer than 1024 bytes");
    EXPECT_EQ(audit_->events().size(), 1u);
}

TEST_F(SessionServiceTest, TheOwnerListsAndRevokesWorkstations) {
    auto service = practice();
    // The fake registry numbers devices as they come, so this one is device-1 and the next is
    // device-2.
    enrolled(service, "hw-a");
    enrolled(service, "hw-b");
    {
        Caller caller("Bearer owner");
        v1::RevokeRequest request;
        request.set_device_id("device-1");
        v1::RevokeResponse response;
        ASSERT_TRUE(service.revoke(caller.call, request, response).ok());
        // Revoking a device that is already revoked succeeds, so an owner can repeat the call
        // without harm. Each of the two calls is recorded, hence the count of 2 below.
        ASSERT_TRUE(service.revoke(caller.call, request, response).ok());
    }
    EXPECT_EQ(audit_->count("revoked"), 2u);

    // Gives device-2 a time and a version, so that the list holds one device with both and one
    // with neither.
    registry_->touch(domain::DeviceId("device-2"), "3.0", clock_->now());
    Caller caller("Bearer owner");
    v1::ListDevicesResponse response;
    ASSERT_TRUE(service.list_devices(caller.call, {}, response).ok());
    ASSERT_EQ(response.devices_size(), 2);
    // The device that was enrolled last, and is the only one seen since, comes first.
    const auto& newest = response.devices(0);
    EXPECT_EQ(newest.device_id(), "device-2");
    EXPECT_EQ(newest.status(), v1::DeviceRecord::STATUS_ACTIVE);
    EXPECT_EQ(newest.client_version(), "3.0");
    EXPECT_FALSE(newest.last_seen_at().empty());
    const auto& oldest = response.devices(1);
    EXPECT_EQ(oldest.status(), v1::DeviceRecord::STATUS_REVOKED);
    // This device has never signed in. A missing time or version is sent as an empty string and
    // not as a zero or a placeholder.
    EXPECT_EQ(oldest.last_seen_at(), "");
    EXPECT_EQ(oldest.client_version(), "");
}

TEST(DeviceRecord, ShowsWholeSecondsAndNothingBeforeTheEpoch) {
    using std::chrono::seconds;
    // One time lies five seconds before the epoch and one long after it. The first becomes an
    // empty string instead of "-5", the second is written out as decimal seconds.
    const domain::Device device{
        .id = domain::DeviceId("d"),
        .hwid = "h",
        .name = "n",
        .user_hint = "u",
        .status = domain::DeviceStatus::Revoked,
        .enrolled_at = std::chrono::sys_seconds(seconds(-5)),
        .last_seen_at = std::chrono::sys_seconds(seconds(1'700'000'000)),
        .client_version = std::nullopt,
    };
    const auto record = device_record(device);
    EXPECT_EQ(record.enrolled_at(), "");
    EXPECT_EQ(record.last_seen_at(), "1700000000");
    EXPECT_EQ(record.status(), v1::DeviceRecord::STATUS_REVOKED);
}

TEST(EnrolStatus, MapsEveryRefusalToItsCode) {
    using domain::EnrolError;
    using domain::StoreError;
    // A store error does not have one fixed code: a store that cannot be reached is INTERNAL,
    // while a device it does not know is NOT_FOUND. Enrolment's own refusals each have a code of
    // their own.
    const std::pair<EnrolError, StatusCode> cases[] = {
        {EnrolError::from_store(StoreError::unavailable("locked")), StatusCode::INTERNAL},
        {EnrolError::from_store(StoreError::no_such_device(domain::DeviceId("x"))),
         StatusCode::NOT_FOUND},
        {EnrolError::revoked(), StatusCode::PERMISSION_DENIED},
        {EnrolError::wrong_code(), StatusCode::UNAUTHENTICATED},
        {EnrolError::no_administrator(), StatusCode::FAILED_PRECONDITION},
    };
    for (const auto& [error, code] : cases) {
        const auto status = enrol_status(error);
        EXPECT_EQ(status.error_code(), code);
        // The code is chosen by kind, but the text is the domain's own, so a change of wording
        // there reaches clients unaltered.
        EXPECT_EQ(status.error_message(), domain::to_string(error));
    }
}

// Adds a real installer file to the session fixture, because the download reads from disk. A test
// may replace the file, its path or the release before it starts a download.
class DownloadTest : public SessionServiceTest {
  protected:
    void SetUp() override {
        // The process id and the test's name make the directory unique, so tests that run side by
        // side in several processes do not delete each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("session-download-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // This length is two full chunks and a shorter last one: 2 * 262144 + 75712 = 600000.
        content_.resize(600'000);
        for (std::size_t i = 0; i < content_.size(); ++i) {
            // i * 7 alone repeats every 256 bytes, which would make all full chunks identical. The
            // i / 251 term moves on by 1044 or 1045 over one chunk, which is 20 or 21 modulo 256,
            // so a chunk that is repeated or read from the wrong place shows up in the comparison.
            content_[i] = static_cast<char>(i * 7 + i / 251);
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(dir_ / "setup.exe", std::ios::binary) << content_;
        installers_->release = app::ClientRelease{
            .version = "2.4.0",
            .file_name = "setup.exe",
            .sources = {},
            .sha256 = "ab12",
            .size_bytes = content_.size(),
            .platform = domain::Platform::Windows,
        };
        installers_->path = dir_ / "setup.exe";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the whole download on the calling thread, so when it returns the writer already holds
    // all it will get.
    grpc::Status download(std::string platform, std::uint64_t offset, ChunkWriter& writer) {
        auto service = practice();
        Caller caller;
        v1::DownloadClientRequest request;
        request.set_platform(std::move(platform));
        request.set_from_offset(offset);
        return service.download_client(caller.call, request, writer);
    }

    std::filesystem::path dir_;
    std::string content_;
};

TEST_F(DownloadTest, StreamsTheFileInChunksFromTheOffset) {
    ChunkWriter whole;
    ASSERT_TRUE(download("windows", 0, whole).ok());
    EXPECT_EQ(whole.sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
    EXPECT_EQ(whole.bytes, content_);

    ChunkWriter tail;
    ASSERT_TRUE(download("windows", 599'000, tail).ok());
    // The last 1000 bytes, which start in the middle of a chunk: the offset is a byte position and
    // need not fall on a chunk boundary.
    EXPECT_EQ(tail.bytes, content_.substr(599'000));

    // An offset exactly at the end, and one far beyond it, both succeed without a chunk. A client
    // that already has the whole file can therefore ask to resume and is not given an error.
    for (std::uint64_t past : {std::uint64_t{600'000}, std::uint64_t{28'000'000}}) {
        ChunkWriter none;
        ASSERT_TRUE(download("windows", past, none).ok());
        EXPECT_TRUE(none.sizes.empty());
    }

    ChunkWriter huge;
    // This value does not fit a signed 64-bit file offset, so it is refused instead of counting as
    // past the end like the 28000000 above. Only the start of the message is compared, which
    // leaves the reason after the colon open.
    const auto refused = download("windows", UINT64_MAX, huge);
    EXPECT_EQ(refused.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(
        refused.error_message().starts_with("18446744073709551615 is not a place in this "
                                            "file: "))
        << refused.error_message();
}

TEST_F(DownloadTest, AClientThatLeftStopsTheReading) {
    ChunkWriter gone;
    // The first write already reports that the client is gone. The service must then stop after
    // one chunk instead of sending all three, and it still ends with OK, since there is no one
    // left to tell.
    gone.open = false;
    ASSERT_TRUE(download("windows", 0, gone).ok());
    EXPECT_EQ(gone.sizes.size(), 1u);
}

// How many descriptors of this process are open on `file`.
int descriptors_on(const std::filesystem::path& file) {
    int count = 0;
    std::error_code error;
    // With the error_code form an unreadable directory gives an empty range, so the count is 0 and
    // nothing is thrown.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code gone;
        // A descriptor can be closed between the listing and this read. The link then reads as an
        // empty path and does not match. The kernel reports resolved paths, so `file` has to be
        // absolute and free of symbolic links to be found.
        count += std::filesystem::read_symlink(entry.path(), gone) == file ? 1 : 0;
    }
    return count;
}

TEST_F(DownloadTest, AClientThatReadsNothingIsEndedAtTheIdleLimitAndTheFileClosed) {
    using namespace std::chrono_literals;
    // Far more than the transport holds for a client that does not read.
    const std::string large(std::size_t{32} << 20, 'x');
    std::ofstream(*installers_->path, std::ios::binary | std::ios::trunc) << large;
    // Kept in step with the file that was just rewritten, so that the release still describes what
    // is on disk.
    installers_->release->size_bytes = large.size();
    // The idle limit is short so that the test ends quickly. It still leaves time to see the file
    // open before the call is ended.
    auto limits = std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 4, .token_free_streams = 3, .idle_limit = 500ms});
    // This goes through the gRPC server class, because the limits are handed to it and not to the
    // service. It is declared before the loopback, so it outlives the connection that uses it.
    SessionServer server(std::make_shared<SessionService>(practice()), limits);
    testing_support::Loopback loopback({&server});
    auto stub = v1::Session::NewStub(loopback.channel());

    grpc::ClientContext context;
    // Keeps the test from hanging if the server never ends the call. That case would finish as
    // DEADLINE_EXCEEDED, which the check for CANCELLED below tells apart.
    context.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    v1::DownloadClientRequest request;
    request.set_platform("windows");
    auto reader = stub->DownloadClient(&context, request);
    // The server reads the installer while the client takes nothing, then lets it go.
    ASSERT_TRUE(
        velmarin::testing::wait_until([&] { return descriptors_on(*installers_->path) == 1; }));
    // The file has to be seen open first: before the server opened it the count is 0 as well, and
    // this wait would prove nothing.
    ASSERT_TRUE(
        velmarin::testing::wait_until([&] { return descriptors_on(*installers_->path) == 0; }));
    v1::ClientChunk chunk;
    std::size_t received = 0;
    // Takes in what the transport had already accepted. The reader must be drained until Read
    // returns false before Finish can give the final status.
    while (reader->Read(&chunk)) {
        received += chunk.data().size();
    }
    EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
    // Some data may have arrived, but less than the 32 MiB of the file, so the server gave up
    // partway and did not finish sending.
    EXPECT_LT(received, large.size());
}

TEST_F(DownloadTest, RefusesInOrderBeforeAnyChunk) {
    struct Case {
        // Runs just before the row's download. It changes the shared fakes and is not undone
        // afterwards.
        std::function<void()> arrange;
        std::string platform;
        StatusCode code;
        std::string message;
    };
    // The order of the rows matters, because each one keeps what the earlier ones arranged: the
    // second turns the announcing back on for all that follow, and the fifth takes the path away
    // before the sixth sets a wrong one. Platform names match exactly, so "Windows" is unknown. A
    // name of 10000 bytes is cut to 256 in the message, so a request cannot blow up its own error
    // text.
    const std::vector<Case> cases = {
        {[&] { policy_->announce = false; }, "linux", StatusCode::NOT_FOUND,
         "this server does not hand installers to workstations"},
        {[&] { policy_->announce = true; }, "Windows", StatusCode::NOT_FOUND,
         "no client for Windows"},
        {[] {}, std::string(10'000, 'x'), StatusCode::NOT_FOUND,
         "no client for " + std::string(256, 'x') + "... (cut from 10000 bytes)"},
        {[] {}, "macos", StatusCode::NOT_FOUND, "no client for macos"},
        {[&] { installers_->path.reset(); }, "windows", StatusCode::UNAVAILABLE,
         "the installer is still being fetched; ask again shortly"},
        {[&] { installers_->path = dir_ / "missing.exe"; }, "windows", StatusCode::INTERNAL,
         "the installer could not be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        c.arrange();
        installers_->asked = 0;
        ChunkWriter writer;
        const auto status = download(c.platform, 0, writer);
        EXPECT_EQ(status.error_code(), c.code) << c.message;
        EXPECT_EQ(status.error_message(), c.message);
        // A refusal comes before the first write, so a client never has to discard part of a file.
        EXPECT_TRUE(writer.sizes.empty());
    }
    // The switch is looked at before the platform is.
    policy_->announce = false;
    // Cleared so that the count covers the next download alone. The platform and offset there are
    // valid, which leaves the switch as the reason for the refusal.
    installers_->asked = 0;
    ChunkWriter writer;
    download("windows", 0, writer);
    EXPECT_EQ(installers_->asked, 0);
}

TEST_F(DownloadTest, AFileThatStopsBeingReadableEndsAfterItsChunks) {
    ChunkWriter writer;
    // Runs during the first write, while the service has the installer open and before it reads
    // on.
    writer.on_write = [&] {
        // The installer's descriptor now names a directory: the next read fails.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == *installers_->path) {
                // Entries in this directory are named after the descriptor number, which is what
                // dup2 needs. The number stays valid for the service while what it refers to is
                // swapped underneath.
                const int fd = std::stoi(entry.path().filename().string());
                // A directory can be opened for reading, but read() on it fails with EISDIR. That
                // gives a dependable read error on a descriptor that is still open.
                const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
                ::dup2(directory, fd);
                ::close(directory);
            }
        }
    };
    const auto status = download("windows", 0, writer);
    // The chunk that was already sent stays sent. The failure shows only in the final status, so a
    // client has to check that status before it takes the file as complete.
    EXPECT_EQ(writer.sizes, (std::vector<std::size_t>{262'144}));
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "the installer stopped being readable: Is a directory");
}

TEST_F(SessionServiceTest, GetClientReleaseAnswersEmptyRatherThanFailing) {
    auto service = practice();
    installers_->release = app::ClientRelease{
        .version = "2.4.0",
        .file_name = "setup.exe",
        .sources = {},
        .sha256 = "ab12",
        .size_bytes = 42,
        .platform = domain::Platform::Windows,
    };
    // `version` and `available` are separate answers: a release can be known while its file has
    // not come yet.
    struct Case {
        std::string platform;
        bool hand_out;
        std::optional<std::filesystem::path> path;
        std::string version;
        bool available;
    };
    // An unknown platform, and a server that does not hand out installers, look the same to the
    // client: OK with an empty version. The last two rows differ only in the path, which changes
    // `available` and leaves the version as it is.
    const Case cases[] = {
        {.platform = "linux", .hand_out = true, .path = "/x", .version = "", .available = false},
        {.platform = "Windows", .hand_out = true, .path = "/x", .version = "", .available = false},
        {.platform = "", .hand_out = true, .path = "/x", .version = "", .available = false},
        {.platform = "macos", .hand_out = true, .path = "/x", .version = "", .available = false},
        {.platform = "windows", .hand_out = false, .path = "/x", .version = "", .available = false},
        {.platform = "windows",
         .hand_out = true,
         .path = std::nullopt,
         .version = "2.4.0",
         .available = false},
        {.platform = "windows",
         .hand_out = true,
         .path = "/x",
         .version = "2.4.0",
         .available = true},
    };
    for (const auto& c : cases) {
        policy_->announce = c.hand_out;
        installers_->path = c.path;
        Caller caller;
        v1::GetClientReleaseRequest request;
        request.set_platform(c.platform);
        v1::GetClientReleaseResponse response;
        ASSERT_TRUE(service.get_client_release(caller.call, request, response).ok());
        EXPECT_EQ(response.version(), c.version) << c.platform;
        EXPECT_EQ(response.available(), c.available) << c.platform;
        // The size is the release's own figure and not measured from a file. It is therefore 42 as
        // soon as a version is reported, even while the installer is not available.
        EXPECT_EQ(response.size_bytes(), c.version.empty() ? 0u : 42u);
    }
}

TEST_F(SessionServiceTest, ASidecarTakesOneShutdownRequestAndAcceptsTheRest) {
    using std::chrono::milliseconds;
    auto service = sidecar();
    // The fatal assertion is allowed in here because the lambda returns nothing. It ends only the
    // lambda, not the test.
    const auto shut_down = [&](std::uint32_t drain_ms) {
        Caller caller("Bearer owner");
        v1::ShutdownRequest request;
        request.set_drain_ms(drain_ms);
        v1::ShutdownResponse response;
        ASSERT_TRUE(service.shutdown(caller.call, request, response).ok());
        EXPECT_TRUE(response.accepted());
    };
    // A drain time of zero is passed on as 1 ms, which the list of offered windows shows at the
    // end.
    shut_down(0);
    // The slot has to be full before the next request goes out. Otherwise the 5000 ms window could
    // be the one that is taken.
    ASSERT_TRUE(stop_->wait_offered(1));
    shut_down(5000);
    // Once the stop was taken a request is passed on again. Its arrival shows the server got past
    // the one before, which was accepted and not passed on while the first one waited.
    stop_->take();
    shut_down(7);
    ASSERT_TRUE(stop_->wait_offered(2));
    // Three requests were accepted and two windows arrived. The 5000 ms one is missing even though
    // the slot lists refused windows too, so the service never offered it while the first was
    // waiting.
    EXPECT_EQ(stop_->offered(),
              (std::vector<std::chrono::nanoseconds>{milliseconds(1), milliseconds(7)}));
    // The slot was emptied in between, so the later window is the one held now.
    EXPECT_EQ(stop_->waiting(), milliseconds(7));
}

}  // namespace
}  // namespace velmarin::services

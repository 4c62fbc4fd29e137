/*
 * Exchanges an enrolment code and hardware id for an access token through two blocking calls in a
 * fixed order, since Authenticate sends the device id and secret that Enroll returned.
 */
#include "sign_in.hpp"

#include <grpcpp/client_context.h>

#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {

std::expected<SignedInWorkstation, std::string> enrol_workstation(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& enrolment_code,
    const std::string& hwid) {
    auto session = v1::Session::NewStub(channel);
    grpc::ClientContext enrolling;
    v1::EnrollRequest enroll;
    enroll.set_enrolment_code(enrolment_code);
    enroll.set_hwid(hwid);
    v1::EnrollResponse enrolled;
    auto status = session->Enroll(&enrolling, enroll, &enrolled);
    if (!status.ok()) {
        // Only the message text is kept, not the status code; the prefix tells a failed enrolment
        // from a failed sign-in.
        return std::unexpected("enrol: " + status.error_message());
    }
    // A gRPC client context serves one call only, so the second call needs its own.
    grpc::ClientContext signing_in;
    v1::AuthenticateRequest authenticate;
    authenticate.set_device_id(enrolled.device_id());
    authenticate.set_device_secret(enrolled.device_secret());
    v1::AuthenticateResponse signed_in;
    status = session->Authenticate(&signing_in, authenticate, &signed_in);
    if (!status.ok()) {
        return std::unexpected("authenticate: " + status.error_message());
    }
    return SignedInWorkstation{.device_id = enrolled.device_id(),
                               .device_secret = enrolled.device_secret(),
                               .token = signed_in.access_token()};
}

}  // namespace velmarin::e2e

/*
 * Gives each Session operation a default body that ignores its arguments and returns the status of
 * not_served(), so a handler need override only the operations it serves. The response or stream
 * is left untouched, and no default keeps state or depends on another.
 */
#include "services/session.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Session::introduce(Call&, const v1::IntroduceRequest&, v1::IntroduceResponse&) {
    return not_served();
}

grpc::Status Session::get_client_release(Call&, const v1::GetClientReleaseRequest&,
                                         v1::GetClientReleaseResponse&) {
    return not_served();
}

// Returns without writing a chunk, so the status is all that this default gives the caller.
grpc::Status Session::download_client(Call&, const v1::DownloadClientRequest&,
                                      grpc::ServerWriterInterface<v1::ClientChunk>&) {
    return not_served();
}

grpc::Status Session::enroll(Call&, const v1::EnrollRequest&, v1::EnrollResponse&) {
    return not_served();
}

grpc::Status Session::authenticate(Call&, const v1::AuthenticateRequest&,
                                   v1::AuthenticateResponse&) {
    return not_served();
}

grpc::Status Session::revoke(Call&, const v1::RevokeRequest&, v1::RevokeResponse&) {
    return not_served();
}

grpc::Status Session::list_devices(Call&, const v1::ListDevicesRequest&, v1::ListDevicesResponse&) {
    return not_served();
}

grpc::Status Session::shutdown(Call&, const v1::ShutdownRequest&, v1::ShutdownResponse&) {
    return not_served();
}

}  // namespace velmarin::services

/*
 * Answers the Session calls for both a practice server and a sidecar, and turns domain results
 * into protobuf messages and gRPC statuses. Each operation first tests whether its mode or policy
 * allows the call, then the caller's token or input where it needs to, and only then does the
 * work. Installers go from a file to the client in chunks, enrolment and device calls go through
 * parts_.enrol, and shutdown is handed to a detached thread so that the answer can go out first.
 * The parts are set once in the constructor and shared by the calls.
 */
#include "services/session_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "services/field_length.hpp"
#include "services/owner_check.hpp"

namespace velmarin::services {

namespace {

using grpc::Status;
using grpc::StatusCode;

constexpr std::uint32_t kProtocolMajor = 1;
// The answer leaves before the stop begins, so the client hears that it was taken on.
constexpr std::chrono::milliseconds kAnswerFirst{100};

Status sidecar_refusal() {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "a sidecar enrols no workstations; it serves only the workstation that started "
                  "it");
}

// Refused before anything is looked up or audited. Without a hardware id two workstations would
// become one device, and the second's enrolment would retire the first one's secret.
std::optional<Status> refused_enrolment(const v1::EnrollRequest& request) {
    if (request.hwid().empty()) {
        return Status(StatusCode::INVALID_ARGUMENT, "the workstation sent no hardware id");
    }
    // What a workstation says about itself is stored and shown on the admin page.
    return oversized({{.name = "hwid", .value = request.hwid()},
                      {.name = "device_name", .value = request.device_name()},
                      {.name = "user_hint", .value = request.user_hint()},
                      {.name = "client_version", .value = request.client_version()}});
}

// An unset protobuf string reads as empty, so empty text is taken as not given. device_record goes
// the other way and shows a missing version as empty.
std::optional<std::string> given(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::string system_text(int error) {
    return std::system_category().message(error);
}

// A time before 1970 becomes empty text, the same as device_record gives for a device never seen;
// the epoch itself is "0".
std::string unix_seconds_text(std::chrono::sys_seconds at) {
    const auto seconds = at.time_since_epoch().count();
    return seconds < 0 ? std::string() : std::to_string(seconds);
}

// Closes the installer however the download ends.
struct OpenFile {
    // A negative value means nothing is open, so a failed open leaves the destructor nothing to
    // close.
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Status enrol_status(const domain::EnrolError& error) {
    using Kind = domain::EnrolError::Kind;
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind here; until it is given a case, it is answered as INTERNAL.
    StatusCode code = StatusCode::INTERNAL;
    switch (error.kind) {
        case Kind::Store:
            // Of the store's errors only an unknown device is something the caller can correct;
            // the others are the server's own failure.
            code = error.store.kind == domain::StoreError::Kind::NoSuchDevice
                       ? StatusCode::NOT_FOUND
                       : StatusCode::INTERNAL;
            break;
        case Kind::Revoked:
            code = StatusCode::PERMISSION_DENIED;
            break;
        case Kind::WrongCode:
            code = StatusCode::UNAUTHENTICATED;
            break;
        case Kind::NoAdministrator:
            code = StatusCode::FAILED_PRECONDITION;
            break;
    }
    return Status(code, domain::to_string(error));
}

v1::DeviceRecord device_record(const domain::Device& device) {
    v1::DeviceRecord record;
    record.set_device_id(device.id.text());
    record.set_device_name(device.name);
    record.set_user_hint(device.user_hint);
    record.set_enrolled_at(unix_seconds_text(device.enrolled_at));
    record.set_last_seen_at(device.last_seen_at ? unix_seconds_text(*device.last_seen_at) : "");
    // Any status other than Active is shown as revoked.
    record.set_status(device.status == domain::DeviceStatus::Active
                          ? v1::DeviceRecord::STATUS_ACTIVE
                          : v1::DeviceRecord::STATUS_REVOKED);
    record.set_client_version(device.client_version.value_or(""));
    return record;
}

// The mode is read from three parts: introduce looks at introduction, the enrolment and device
// calls at enrol, and shutdown at the sidecar flag. Whoever fills SessionParts must keep them in
// agreement. The other pointers are used without a null test, so tokens must be set wherever enrol
// or sidecar is, and stop_requests on a sidecar.
SessionService::SessionService(SessionParts parts) : parts_(std::move(parts)) {}

Status SessionService::introduce(Call&, const v1::IntroduceRequest&,
                                 v1::IntroduceResponse& response) {
    if (!parts_.introduction) {
        return Status(StatusCode::FAILED_PRECONDITION,
                      "a sidecar has no authority to introduce; it answers on loopback");
    }
    response.set_deployment_id(parts_.introduction->deployment_id);
    response.set_ca_pem(parts_.introduction->ca_pem);
    response.set_protocol_major(kProtocolMajor);
    return Status::OK;
}

Status SessionService::get_client_release(Call&, const v1::GetClientReleaseRequest& request,
                                          v1::GetClientReleaseResponse& response) {
    // Never an error: a workstation that cannot update simply hears of nothing to fetch.
    const auto platform = domain::parse_platform(request.platform());
    // An unknown platform and a policy against updates both leave the response at its defaults, so
    // available stays false and the version empty.
    if (!platform || !parts_.update_policy->workstation_updates()) {
        return Status::OK;
    }
    const auto installer = parts_.client_releases->installer(*platform);
    if (!installer) {
        return Status::OK;
    }
    response.set_version(installer->release.version);
    response.set_file_name(installer->release.file_name);
    response.set_sha256(installer->release.sha256);
    response.set_size_bytes(installer->release.size_bytes);
    // False while the release is known but its file is not there yet; the version, name and hash
    // are sent all the same. A download asked for in that state is answered UNAVAILABLE.
    response.set_available(installer->path.has_value());
    return Status::OK;
}

Status SessionService::download_client(Call&, const v1::DownloadClientRequest& request,
                                       grpc::ServerWriterInterface<v1::ClientChunk>& stream) {
    // Asked before the platform is parsed, so a server that hands out no installers gives the same
    // answer whatever platform is named.
    if (!parts_.update_policy->workstation_updates()) {
        return Status(StatusCode::NOT_FOUND,
                      "this server does not hand installers to workstations");
    }
    const auto platform = domain::parse_platform(request.platform());
    if (!platform) {
        return Status(StatusCode::NOT_FOUND, "no client for " + domain::echo(request.platform()));
    }
    const auto installer = parts_.client_releases->installer(*platform);
    if (!installer) {
        return Status(StatusCode::NOT_FOUND,
                      "no client for " + std::string(domain::to_string(*platform)));
    }
    // UNAVAILABLE rather than NOT_FOUND, because the release exists and a later try can succeed.
    if (!installer->path) {
        return Status(StatusCode::UNAVAILABLE,
                      "the installer is still being fetched; ask again shortly");
    }
    OpenFile file{.fd = ::open(installer->path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return Status(StatusCode::INTERNAL,
                      "the installer could not be read: " + system_text(errno));
    }
    const std::uint64_t offset = request.from_offset();
    if (offset != 0) {
        // The offset arrives unsigned while off_t is signed, so the range is tested before the
        // cast. With a 64-bit off_t, 2^63 would otherwise turn negative. In that case lseek never
        // runs and errno says nothing, so the message uses EINVAL instead.
        const bool fits = offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        // lseek accepts a place at or past the end of the file. The first read then returns 0, and
        // the download ends with OK and no chunk, which suits a client that already has the whole
        // file.
        if (!fits || ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            return Status(StatusCode::INVALID_ARGUMENT, std::to_string(offset) +
                                                            " is not a place in this file: " +
                                                            system_text(fits ? errno : EINVAL));
        }
    }
    // One buffer per download; the synchronous writer waits for the client, so a slow client
    // holds back at most what the transport buffers, and the file is never read whole.
    std::vector<char> buffer(kChunkBytes);
    v1::ClientChunk chunk;
    for (;;) {
        // Reads continue from the place lseek left. A file of 600,000 bytes read from the start in
        // full buffers goes out as 262,144, 262,144 and 75,712 bytes, and the read after those
        // returns 0.
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before it got any data, so the same read is simply
            // made again.
            if (errno == EINTR) {
                continue;
            }
            return Status(StatusCode::INTERNAL,
                          "the installer stopped being readable: " + system_text(errno));
        }
        if (got == 0) {
            return Status::OK;
        }
        // Only the bytes just read are set: the rest of the buffer may still hold data from an
        // earlier, longer read.
        chunk.set_data(buffer.data(), static_cast<std::size_t>(got));
        if (!stream.Write(chunk)) {
            return Status::OK;  // the client went away; nobody hears the end
        }
    }
}

Status SessionService::enroll(Call&, const v1::EnrollRequest& request,
                              v1::EnrollResponse& response) {
    if (!parts_.enrol) {
        return sidecar_refusal();
    }
    // Runs before the enrolment code is looked at, so a request without a hardware id or with an
    // oversized field is refused whether or not its code is right.
    if (auto refused = refused_enrolment(request)) {
        return *refused;
    }
    auto enrolled = parts_.enrol->enrol(app::EnrolmentRequest{
        .enrolment_code = request.enrolment_code(),
        .hwid = request.hwid(),
        .device_name = request.device_name(),
        .user_hint = request.user_hint(),
        .client_version = given(request.client_version()),
        .now = std::chrono::system_clock::now(),
    });
    if (!enrolled) {
        return enrol_status(enrolled.error());
    }
    response.set_device_id(enrolled->id.text());
    response.set_device_secret(enrolled->secret);
    return Status::OK;
}

Status SessionService::authenticate(Call&, const v1::AuthenticateRequest& request,
                                    v1::AuthenticateResponse& response) {
    if (!parts_.enrol) {
        return sidecar_refusal();
    }
    // The version is stored with the device as an enrolment's is.
    if (auto refused = oversized({{.name = "client_version", .value = request.client_version()}})) {
        return *refused;
    }
    auto issued =
        parts_.enrol->authenticate(domain::DeviceId(request.device_id()), request.device_secret(),
                                   given(request.client_version()));
    if (!issued) {
        // Only credentials that were not recognised give UNAUTHENTICATED. Other errors are
        // INTERNAL, so the client can tell a refused secret from a server that failed.
        const auto code = issued.error().kind == domain::AuthenticateError::Kind::NotRecognised
                              ? StatusCode::UNAUTHENTICATED
                              : StatusCode::INTERNAL;
        return Status(code, domain::to_string(issued.error()));
    }
    response.set_access_token(issued->token);
    // duration_cast cuts towards zero, so a lifetime of 1,500 ms would be told as 1 second. The
    // client never hears of a longer life than the token has.
    response.set_expires_in_s(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(issued->lifetime).count()));
    return Status::OK;
}

Status SessionService::revoke(Call& call, const v1::RevokeRequest& request, v1::RevokeResponse&) {
    if (!parts_.enrol) {
        return sidecar_refusal();
    }
    // Comes before the revocation, so a caller without the owner's token cannot learn from
    // NOT_FOUND which device ids exist.
    if (auto owner = require_owner(call.context, *parts_.tokens); !owner) {
        return owner.error();
    }
    if (auto revoked = parts_.enrol->revoke(domain::DeviceId(request.device_id())); !revoked) {
        return enrol_status(revoked.error());
    }
    return Status::OK;
}

Status SessionService::list_devices(Call& call, const v1::ListDevicesRequest&,
                                    v1::ListDevicesResponse& response) {
    if (!parts_.enrol) {
        return sidecar_refusal();
    }
    if (auto owner = require_owner(call.context, *parts_.tokens); !owner) {
        return owner.error();
    }
    auto devices = parts_.enrol->list_devices();
    // Tested before any record is added, so a failed listing never carries part of the list.
    if (!devices) {
        return enrol_status(devices.error());
    }
    for (const auto& device : *devices) {
        *response.add_devices() = device_record(device);
    }
    return Status::OK;
}

Status SessionService::shutdown(Call& call, const v1::ShutdownRequest& request,
                                v1::ShutdownResponse& response) {
    // Refused before the token is looked at, so even the owner's token cannot stop a practice
    // server this way.
    if (!parts_.sidecar) {
        return Status(StatusCode::PERMISSION_DENIED,
                      "only a sidecar may be shut down over the wire; stop a practice server "
                      "through its service manager");
    }
    if (auto owner = require_owner(call.context, *parts_.tokens); !owner) {
        return owner.error();
    }
    // A drain of 0 is raised to 1 ms, so the window is never empty; 5,000 becomes 5 seconds, held
    // in nanoseconds as try_send takes it.
    const std::chrono::nanoseconds window =
        std::chrono::milliseconds(std::max(1u, request.drain_ms()));
    domain::log::info("velmarin_grpc::session", "shutdown requested by the client that started us",
                      {{"drain", domain::duration_debug(window)}});
    // When a request already waits, no further thread is started, yet this call is answered as
    // accepted too.
    if (parts_.stop_requests->has_room()) {
        // The thread is detached and may outlive this call and the service, so it holds its own
        // shared pointer and a copy of the window, and never touches this object.
        std::thread([requests = parts_.stop_requests, window] {
            std::this_thread::sleep_for(kAnswerFirst);
            // Room may have gone during the sleep, as when two calls both found it free. try_send
            // then returns false, the later window is dropped, and neither client is told.
            requests->try_send(window);
        }).detach();
    }
    response.set_accepted(true);
    return Status::OK;
}

}  // namespace velmarin::services

#pragma once

#include <grpcpp/channel.h>

#include <expected>
#include <memory>
#include <string>

namespace velmarin::e2e {

// A workstation enrolled with a deployment's code and signed in.
struct SignedInWorkstation {
    std::string device_id;
    std::string device_secret;
    std::string token;
};

// Enrols a workstation over `channel` with `enrolment_code` and signs it in, as the desktop client
// does; the refusal, named by the call it came from, otherwise. Each hardware id is a workstation
// of its own.
std::expected<SignedInWorkstation, std::string> enrol_workstation(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& enrolment_code,
    const std::string& hwid);

}  // namespace velmarin::e2e

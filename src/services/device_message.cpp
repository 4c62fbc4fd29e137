/*
 * Builds the protocol's device entry from the domain record, dividing byte counts by 1048576, so
 * 1572864 free bytes are reported as 1 MiB.
 */
#include "services/device_message.hpp"

namespace velmarin::services {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

v1::Device device_message(const domain::DeviceInfo& device, std::string_view backend) {
    v1::Device message;
    message.set_name(device.description.empty() ? device.name : device.description);
    message.set_backend(std::string(backend));
    message.set_total_mib(device.total_bytes / kMiB);
    message.set_free_mib(device.free_bytes / kMiB);
    return message;
}

}  // namespace velmarin::services

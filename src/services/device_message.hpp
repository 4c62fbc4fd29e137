#pragma once

#include <string_view>

#include "domain/cards.hpp"
#include "velmarin/v1/catalog.pb.h"

namespace velmarin::services {

// One compute device as ServerInfo lists it: its description (its name when that is empty), the
// answer's backend, and its memory in whole MiB, rounded down.
v1::Device device_message(const domain::DeviceInfo& device, std::string_view backend);

}  // namespace velmarin::services

#pragma once

#include <string_view>

namespace velmarin::v1 {

// The serialized FileDescriptorSet of the nine velmarin/v1 schema files, with
// their comments, as the reflection service serves them.
std::string_view descriptor_set();

}  // namespace velmarin::v1

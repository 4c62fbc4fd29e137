/*
 * Wraps a byte array and its size, both defined elsewhere, in a view without copying, so zero
 * bytes inside survive.
 */
#include "velmarin/v1/descriptor_set.hpp"

#include <cstddef>

namespace velmarin::v1 {
namespace detail {
extern const unsigned char descriptor_set_bytes[];
extern const std::size_t descriptor_set_size;
}  // namespace detail

std::string_view descriptor_set() {
    return {reinterpret_cast<const char*>(detail::descriptor_set_bytes),
            detail::descriptor_set_size};
}

}  // namespace velmarin::v1

# cmake -DINPUT=<file> -DOUTPUT=<cpp> -P embed_bytes.cmake
# Writes the bytes of INPUT as the array behind velmarin::v1::descriptor_set().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the velmarin.v1 descriptor set; do not edit.
#include <cstddef>

namespace velmarin::v1::detail {
extern const unsigned char descriptor_set_bytes[];
extern const std::size_t descriptor_set_size;
const unsigned char descriptor_set_bytes[] = {
${bytes}
};
const std::size_t descriptor_set_size = ${size};
}  // namespace velmarin::v1::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

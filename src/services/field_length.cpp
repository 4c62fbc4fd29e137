/*
 * Checks fields in the order given and stops at the first over its limit; the size counts bytes,
 * not characters, and a value of exactly 1024 bytes passes a 1024 limit.
 */
#include "services/field_length.hpp"

#include <string>

namespace velmarin::services {

std::optional<grpc::Status> oversized(std::initializer_list<ClientField> fields) {
    for (const auto& field : fields) {
        if (field.value.size() > field.longest) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                std::string(field.name) + " is longer than " +
                                    std::to_string(field.longest) + " bytes");
        }
    }
    return std::nullopt;
}

}  // namespace velmarin::services

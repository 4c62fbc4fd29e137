/*
 * The default answer: until overridden, pair returns without reading or writing the stream.
 */
#include "services/pairing.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Pairing::pair(Call&,
                           grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>&) {
    return not_served();
}

}  // namespace velmarin::services

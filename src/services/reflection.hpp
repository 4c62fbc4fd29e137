#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace velmarin::services {

// grpc.reflection.v1 over a serialized FileDescriptorSet: lists the services of
// its files, and itself, and hands out their descriptors, comments included,
// so that tools such as grpcurl can call the server without a copy of the
// schema.
class ReflectionService final : public grpc::reflection::v1::ServerReflection::Service {
  public:
    // Throws std::invalid_argument when the set does not parse or its files do
    // not build (a broken build, never a client's fault).
    explicit ReflectionService(std::string_view descriptor_set);

    grpc::Status ServerReflectionInfo(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                                 grpc::reflection::v1::ServerReflectionRequest>* stream) override;

    grpc::reflection::v1::ServerReflectionResponse answer(
        const grpc::reflection::v1::ServerReflectionRequest& request) const;

  private:
    void add_file_with_dependencies(const google::protobuf::FileDescriptor& file,
                                    grpc::reflection::v1::FileDescriptorResponse& response,
                                    std::vector<std::string>& sent) const;

    google::protobuf::DescriptorPool pool_;
    std::map<std::string, std::string, std::less<>> encoded_files_;  // by file name
    std::vector<std::string> services_;                              // full names, in file order
};

}  // namespace velmarin::services

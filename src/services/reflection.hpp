#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "services/call_limits.hpp"

namespace velmarin::services {

// grpc.reflection.v1 over a serialized FileDescriptorSet: lists the services of
// its files, and itself, and hands out their descriptors, comments included,
// so that tools such as grpcurl can call the server without a copy of the
// schema. Anybody may ask, without a token: with `limits`, each stream holds a
// place among the listener's calls without a token, and one that asks nothing
// for their idle limit is ended.
class ReflectionService final : public grpc::reflection::v1::ServerReflection::Service {
  public:
    // Throws std::invalid_argument when the set does not parse or its files do
    // not build (a broken build, never a client's fault).
    explicit ReflectionService(std::string_view descriptor_set,
                               std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status ServerReflectionInfo(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                                 grpc::reflection::v1::ServerReflectionRequest>* stream) override;

    grpc::reflection::v1::ServerReflectionResponse answer(
        const grpc::reflection::v1::ServerReflectionRequest& request) const;

  private:
    grpc::Status serve(
        grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                                 grpc::reflection::v1::ServerReflectionRequest>& stream,
        IdleWatch::Watched* watched) const;
    void add_file_with_dependencies(const google::protobuf::FileDescriptor& file,
                                    grpc::reflection::v1::FileDescriptorResponse& response,
                                    std::vector<std::string>& sent) const;

    std::shared_ptr<CallLimits> limits_;
    google::protobuf::DescriptorPool pool_;
    std::map<std::string, std::string, std::less<>> encoded_files_;  // by file name
    std::vector<std::string> services_;                              // full names, in file order
};

}  // namespace velmarin::services

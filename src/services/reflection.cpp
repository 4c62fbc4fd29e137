/*
 * Answers reflection queries from a descriptor pool built once in the constructor. The constructor
 * loads the given set plus the reflection schema itself, keeping each file's serialized bytes and
 * the names of its services. Each stream then runs through serve, which reads one request, has
 * answer look it up and writes one response until either side ends. After construction the lookup
 * methods are const and only read the pool, the bytes and the names.
 */
#include "services/reflection.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <stdexcept>

namespace velmarin::services {
namespace {

namespace reflection = grpc::reflection::v1;

// The refusal travels inside an ordinary response, so the stream stays open and the client can ask
// again. NOT_FOUND, for example, is sent as error code 5.
void refuse(reflection::ServerReflectionResponse& response, grpc::StatusCode code,
            std::string message) {
    auto& error = *response.mutable_error_response();
    error.set_error_code(static_cast<int>(code));
    error.set_error_message(std::move(message));
}

// The schema of the reflection service itself, from its generated code.
google::protobuf::FileDescriptorProto own_schema() {
    google::protobuf::FileDescriptorProto file;
    const auto* own = reflection::ServerReflectionRequest::descriptor()->file();
    own->CopyTo(&file);
    // CopyTo leaves out the JSON field names, so they are copied in a second step.
    own->CopyJsonNameTo(&file);
    return file;
}

}  // namespace

ReflectionService::ReflectionService(std::string_view descriptor_set,
                                     std::shared_ptr<CallLimits> limits)
    : limits_(std::move(limits)) {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
        throw std::invalid_argument("the embedded descriptor set does not parse");
    }
    *set.add_file() = own_schema();
    // Files come dependencies first, as protoc writes them with their imports.
    for (const auto& file : set.file()) {
        // BuildFile returns null when a file is invalid or imports one that the pool does not hold
        // yet. If a.proto imports b.proto, b.proto must therefore have been built in an earlier
        // round.
        const auto* built = pool_.BuildFile(file);
        if (built == nullptr) {
            throw std::invalid_argument("the embedded descriptor of " + file.name() +
                                        " does not build");
        }
        encoded_files_.emplace(file.name(), file.SerializeAsString());
        for (int i = 0; i < built->service_count(); ++i) {
            services_.push_back(built->service(i)->full_name());
        }
    }
}

grpc::Status ReflectionService::ServerReflectionInfo(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<reflection::ServerReflectionResponse,
                             reflection::ServerReflectionRequest>* stream) {
    // Without limits there is no place to take and no idle time to watch, so serve gets a null
    // watch.
    if (!limits_) {
        return serve(*stream, nullptr);
    }
    // The place is a local that lives until serve returns, so it is held for the whole stream and
    // not just for the first request.
    auto place = limits_->without_token(CallLimits::Kind::Stream, *context);
    if (!place) {
        return place.error();
    }
    auto watched = limits_->watch_idle(*context);
    return serve(*stream, &watched);
}

grpc::Status ReflectionService::serve(
    grpc::ServerReaderWriter<reflection::ServerReflectionResponse,
                             reflection::ServerReflectionRequest>& stream,
    IdleWatch::Watched* watched) const {
    reflection::ServerReflectionRequest request;
    while (stream.Read(&request)) {
        // An answer the client does not take counts as idle as well, so only a read restarts
        // the time.
        if (watched != nullptr) {
            watched->progressed();
        }
        if (!stream.Write(answer(request))) {
            break;
        }
    }
    return grpc::Status::OK;
}

// The answers share one oneof in the response, so each case fills either its result or an error;
// setting a second would clear the first.
reflection::ServerReflectionResponse ReflectionService::answer(
    const reflection::ServerReflectionRequest& request) const {
    reflection::ServerReflectionResponse response;
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    // Starts empty for every request, so a file already sent for an earlier request on the same
    // stream is sent again.
    std::vector<std::string> sent;
    switch (request.message_request_case()) {
        case reflection::ServerReflectionRequest::kListServices:
            // services_ holds at least the reflection service, so the loop runs and the list
            // response is always set.
            for (const auto& name : services_) {
                response.mutable_list_services_response()->add_service()->set_name(name);
            }
            break;
        case reflection::ServerReflectionRequest::kFileByFilename:
            if (const auto* file = pool_.FindFileByName(request.file_by_filename())) {
                add_file_with_dependencies(*file, *response.mutable_file_descriptor_response(),
                                           sent);
            } else {
                refuse(response, grpc::StatusCode::NOT_FOUND, "file not found");
            }
            break;
        case reflection::ServerReflectionRequest::kFileContainingSymbol:
            if (const auto* file =
                    pool_.FindFileContainingSymbol(request.file_containing_symbol())) {
                add_file_with_dependencies(*file, *response.mutable_file_descriptor_response(),
                                           sent);
            } else {
                refuse(response, grpc::StatusCode::NOT_FOUND, "symbol not found");
            }
            break;
        case reflection::ServerReflectionRequest::kFileContainingExtension:
            // The schema declares no extensions.
            refuse(response, grpc::StatusCode::NOT_FOUND, "extension not found");
            break;
        case reflection::ServerReflectionRequest::kAllExtensionNumbersOfType:
            if (pool_.FindMessageTypeByName(request.all_extension_numbers_of_type()) != nullptr) {
                // Only the type's name is set; the list of numbers stays empty.
                response.mutable_all_extension_numbers_response()->set_base_type_name(
                    request.all_extension_numbers_of_type());
            } else {
                refuse(response, grpc::StatusCode::NOT_FOUND, "type not found");
            }
            break;
        case reflection::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
            refuse(response, grpc::StatusCode::INVALID_ARGUMENT, "the request asks for nothing");
            break;
    }
    return response;
}

// The file first, then every file it imports, directly or not, each once.
void ReflectionService::add_file_with_dependencies(const google::protobuf::FileDescriptor& file,
                                                   reflection::FileDescriptorResponse& response,
                                                   std::vector<std::string>& sent) const {
    // Files can share imports. If a imports b and c, and b also imports c, the walk sends a, b, c;
    // the second visit to c ends here.
    if (std::ranges::find(sent, file.name()) != sent.end()) {
        return;
    }
    sent.push_back(file.name());
    // The lookup cannot miss: the constructor stores the bytes of every file it builds into the
    // pool, and the descriptors passed here come from that pool.
    response.add_file_descriptor_proto(encoded_files_.find(file.name())->second);
    for (int i = 0; i < file.dependency_count(); ++i) {
        add_file_with_dependencies(*file.dependency(i), response, sent);
    }
}

}  // namespace velmarin::services

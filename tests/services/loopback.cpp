#include "loopback.hpp"

#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <stdexcept>

namespace velmarin::services::testing_support {

Loopback::Loopback(const std::vector<grpc::Service*>& services,
                   void (*configure)(grpc::ServerBuilder&)) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (auto* service : services) {
        builder.RegisterService(service);
    }
    if (configure != nullptr) {
        configure(builder);
    }
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) {
        throw std::runtime_error("the loopback server did not start");
    }
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
}

Loopback::~Loopback() {
    server_->Shutdown(std::chrono::system_clock::now());
}

grpc::Status call_method(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::optional<std::string>& authorization) {
    return call_method_with(channel, path, authorization, {std::string{}});
}

grpc::Status call_method_with(const std::shared_ptr<grpc::Channel>& channel,
                              const std::string& path,
                              const std::optional<std::string>& authorization,
                              const std::vector<std::string>& messages,
                              std::vector<std::string>* answers) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (authorization) {
        context.AddMetadata("authorization", *authorization);
    }
    grpc::CompletionQueue queue;
    // One operation is outstanding at a time, so each Next is that operation.
    const auto await = [&queue] {
        void* tag = nullptr;
        bool ok = false;
        if (!queue.Next(&tag, &ok)) {
            throw std::runtime_error("the completion queue shut down");
        }
        return ok;
    };
    auto call = stub.PrepareCall(&context, path, &queue);
    call->StartCall(nullptr);
    await();
    for (const auto& message : messages) {
        grpc::Slice slice(message);
        call->Write(grpc::ByteBuffer(&slice, 1), nullptr);
        if (!await()) {
            break;
        }
    }
    call->WritesDone(nullptr);
    await();
    // The status comes only after every message the server sent has been read.
    for (grpc::ByteBuffer answer;;) {
        call->Read(&answer, nullptr);
        if (!await()) {
            break;
        }
        if (answers != nullptr) {
            std::vector<grpc::Slice> slices;
            (void)answer.Dump(&slices);
            std::string bytes;
            for (const auto& slice : slices) {
                bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
            }
            answers->push_back(std::move(bytes));
        }
    }
    grpc::Status status;
    call->Finish(&status, nullptr);
    await();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return status;
}

}  // namespace velmarin::services::testing_support

/*
 * Words the refusals for request messages that are too large or do not decode, and remembers which
 * running calls came with a request over the limit. For a request decoded before its handler,
 * MeasuredCall notes the length under the call's context pointer in one process-wide table;
 * oversized_request() looks the same pointer up and turns the length into a status. The note goes
 * when that call's interceptor is destroyed, so the question must be asked while the call is in
 * progress.
 */
#include "services/message_limit.hpp"

#include <google/protobuf/message_lite.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace velmarin::services {

grpc::Status message_too_large(std::size_t length) {
    return {grpc::StatusCode::OUT_OF_RANGE,
            "Error, decoded message length too large: found " + std::to_string(length) +
                " bytes, the limit is: " + std::to_string(kLargestRequestBytes) + " bytes"};
}

grpc::Status undecodable(std::string_view type) {
    return {grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " + std::string(type) +
                                            ": the message is not valid"};
}

std::optional<grpc::Status> refuse_oversized(std::size_t length) {
    // The limit itself is allowed: 4194304 bytes pass, 4194305 are refused.
    if (length > kLargestRequestBytes) {
        return message_too_large(length);
    }
    return std::nullopt;
}

}  // namespace velmarin::services

namespace velmarin::services {

namespace {

// The calls in progress whose request was over the limit.
class Oversized {
  public:
    // One table for the process, built on first use, since the interceptor that writes and the
    // caller that reads share no object. Calls run on several threads, so each access takes the
    // mutex.
    static Oversized& calls() {
        static Oversized table;
        return table;
    }
    void note(const grpc::ServerContextBase* context, std::size_t length) {
        std::lock_guard lock(mutex_);
        lengths_[context] = length;
    }
    std::optional<std::size_t> find(const grpc::ServerContextBase* context) {
        std::lock_guard lock(mutex_);
        auto found = lengths_.find(context);
        if (found == lengths_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    void forget(const grpc::ServerContextBase* context) {
        std::lock_guard lock(mutex_);
        lengths_.erase(context);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<const grpc::ServerContextBase*, std::size_t> lengths_;
};

class MeasuredCall final : public grpc::experimental::Interceptor {
  public:
    explicit MeasuredCall(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
    ~MeasuredCall() override {
        // A later call's context may get the same address; a note left behind would refuse that
        // call for this one's length.
        if (noted_) {
            Oversized::calls().forget(info_->server_context());
        }
    }

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        using grpc::experimental::InterceptionHookPoints;
        using Type = grpc::experimental::ServerRpcInfo::Type;
        // Messages of a client stream read raw are sized one by one in parse_request() instead.
        const bool decoded_before_handler =
            info_->type() == Type::UNARY || info_->type() == Type::SERVER_STREAMING;
        if (decoded_before_handler &&
            methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
            // Every request type of these methods is a protobuf message; its encoded size is
            // what arrived, less any field the client sent twice.
            if (const void* message = methods->GetRecvMessage()) {
                const auto length =
                    static_cast<const google::protobuf::MessageLite*>(message)->ByteSizeLong();
                if (length > kLargestRequestBytes) {
                    Oversized::calls().note(info_->server_context(), length);
                    noted_ = true;
                }
            }
        }
        // Reached on every path, over the limit too: the call cannot go on without it, and the
        // refusal is left to whoever asks oversized_request().
        methods->Proceed();
    }

  private:
    grpc::experimental::ServerRpcInfo* info_;
    bool noted_ = false;
};

class MeasuringFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
  public:
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo* info) override {
        // gRPC takes ownership and destroys it with the call, which is when the note goes.
        return new MeasuredCall(info);
    }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> message_limit_interceptor() {
    return std::make_unique<MeasuringFactory>();
}

std::optional<grpc::Status> oversized_request(const grpc::ServerContextBase* context) {
    if (auto length = Oversized::calls().find(context)) {
        return message_too_large(*length);
    }
    return std::nullopt;
}

}  // namespace velmarin::services

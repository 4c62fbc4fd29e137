/*
 * Ties the count of calls to the lifetime of interceptor objects: the factory makes one per call,
 * its constructor counts the call in and its destructor counts it out. wait_idle_until sleeps on
 * the same mutex and count until the last call has gone or the deadline passes. Refusals by gRPC
 * are spotted as the status is about to be sent and noted separately, without touching the count.
 */
#include "server/call_tracker.hpp"

namespace velmarin::server {

namespace {

class CountedCall final : public grpc::experimental::Interceptor {
  public:
    explicit CountedCall(std::shared_ptr<CallTracker> tracker) : tracker_(std::move(tracker)) {
        tracker_->begin();
    }
    ~CountedCall() override { tracker_->end(); }

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        using grpc::experimental::InterceptionHookPoints;
        if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
            const auto status = methods->GetSendStatus();
            // gRPC's own answer when its thread quota leaves no thread for the call.
            if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
                status.error_message() == "Server Threadpool Exhausted") {
                tracker_->refused_by_transport();
            }
        }
        // Needed on every path: without it gRPC does not go on with the batch and the call hangs.
        methods->Proceed();
    }

  private:
    std::shared_ptr<CallTracker> tracker_;
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
  public:
    explicit Factory(std::shared_ptr<CallTracker> tracker) : tracker_(std::move(tracker)) {}

    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo*) override {
        // gRPC takes ownership and deletes the interceptor, which is what counts the call out.
        return new CountedCall(tracker_);
    }

  private:
    std::shared_ptr<CallTracker> tracker_;
};

}  // namespace

void CallTracker::begin() {
    std::lock_guard lock(mutex_);
    ++calls_;
}

void CallTracker::refused_by_transport() {
    if (limits_) {
        limits_->refusals().note(services::RefusalLog::Cause::Transport);
    }
}

void CallTracker::end() {
    std::lock_guard lock(mutex_);
    if (--calls_ == 0) {
        idle_.notify_all();
    }
}

bool CallTracker::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The count is checked before sleeping and again at the deadline, so an idle tracker returns
    // true even for a deadline already past.
    return idle_.wait_until(lock, deadline, [&] { return calls_ == 0; });
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
CallTracker::interceptor_factory() {
    // The tracker must itself be held by a shared_ptr, or shared_from_this throws; the factory and
    // its interceptors then keep it alive.
    return std::make_unique<Factory>(shared_from_this());
}

}  // namespace velmarin::server

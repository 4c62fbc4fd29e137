#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

// Callers without a token holding a server's streams as a stranger on its network would.
namespace velmarin::e2e {

namespace reflection = grpc::reflection::v1;

inline constexpr auto kReflectionPause = std::chrono::milliseconds(1500);

// Reflection streams, each asking once and then holding its stream open without a word; a stream
// that ends, refused or not, is opened again after a pause, until the flood is stopped. The pause
// keeps a client's 25 streams within the 20 a second the gate lets one client open. All on one
// completion queue and one thread of the flood's own. It stops by itself after `limit`.
class ReflectionFlood {
  public:
    ReflectionFlood(const std::function<std::shared_ptr<grpc::Channel>()>& connect, int streams,
                    int connections, std::chrono::seconds limit)
        : give_up_(std::chrono::system_clock::now() + limit) {
        for (int i = 0; i < connections; ++i) {
            stubs_.push_back(reflection::ServerReflection::NewStub(connect()));
        }
        for (int i = 0; i < streams; ++i) {
            slots_.push_back(nullptr);
        }
        pump_ = std::jthread([this] { run(); });
    }
    ~ReflectionFlood() { stop(); }

    // How many streams the server has answered and holds open now.
    int open() const { return open_.load(); }
    std::uint64_t refused() const { return refused_.load(); }

    // Cancels every stream and waits for the flood's thread to end.
    void stop() {
        stopping_.store(true);
        if (pump_.joinable()) {
            pump_.join();
        }
    }

  private:
    enum class State { Starting, Writing, Reading, Open, Finishing, Pausing };
    struct Stream {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientAsyncReaderWriter<reflection::ServerReflectionRequest,
                                                      reflection::ServerReflectionResponse>>
            call;
        reflection::ServerReflectionResponse answer;
        grpc::Status status;
        grpc::Alarm pause;
        State state = State::Starting;
        std::size_t slot = 0;
    };

    void open_slot(std::size_t slot) {
        auto stream = std::make_unique<Stream>();
        stream->slot = slot;
        stream->context.set_deadline(give_up_);
        stream->call = stubs_[slot % stubs_.size()]->PrepareAsyncServerReflectionInfo(
            &stream->context, &queue_);
        stream->call->StartCall(stream.get());
        slots_[slot] = std::move(stream);
    }

    void advance(Stream& stream, bool ok) {
        const auto finish = [&] {
            if (stream.state == State::Open) {
                open_.fetch_sub(1);
            }
            stream.state = State::Finishing;
            stream.call->Finish(&stream.status, &stream);
        };
        switch (stream.state) {
            case State::Starting:
                if (!ok) {
                    return finish();
                }
                stream.state = State::Writing;
                {
                    reflection::ServerReflectionRequest request;
                    request.set_list_services("*");
                    stream.call->Write(request, &stream);
                }
                return;
            case State::Writing:
                if (!ok) {
                    return finish();
                }
                stream.state = State::Reading;
                return stream.call->Read(&stream.answer, &stream);
            case State::Reading:
            case State::Open:
                if (!ok) {
                    return finish();
                }
                if (stream.state == State::Reading) {
                    open_.fetch_add(1);
                    stream.state = State::Open;
                }
                return stream.call->Read(&stream.answer, &stream);
            case State::Finishing:
                if (stream.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
                    refused_.fetch_add(1);
                }
                stream.state = State::Pausing;
                stream.pause.Set(&queue_, std::chrono::system_clock::now() + kReflectionPause,
                                 &stream);
                return;
            case State::Pausing:
                if (!stopping_.load() && std::chrono::system_clock::now() < give_up_) {
                    open_slot(stream.slot);  // replaces, and so ends, this one
                } else {
                    slots_[stream.slot].reset();
                }
                return;
        }
    }

    void run() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            open_slot(slot);
        }
        bool cancelled = false;
        for (;;) {
            if (stopping_.load() && !cancelled) {
                cancelled = true;
                for (auto& stream : slots_) {
                    if (stream) {
                        stream->context.TryCancel();
                        stream->pause.Cancel();
                    }
                }
            }
            const bool any =
                std::ranges::any_of(slots_, [](const auto& s) { return s != nullptr; });
            if (!any) {
                break;
            }
            void* tag = nullptr;
            bool ok = false;
            const auto next = queue_.AsyncNext(
                &tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
            if (next == grpc::CompletionQueue::SHUTDOWN) {
                break;
            }
            if (next == grpc::CompletionQueue::GOT_EVENT) {
                advance(*static_cast<Stream*>(tag), ok);
            }
        }
        queue_.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
        }
    }

    const std::chrono::system_clock::time_point give_up_;
    grpc::CompletionQueue queue_;
    std::vector<std::unique_ptr<reflection::ServerReflection::Stub>> stubs_;
    std::vector<std::unique_ptr<Stream>> slots_;  // the flood's thread's alone once it runs
    std::atomic<int> open_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<bool> stopping_{false};
    std::jthread pump_;
};

}  // namespace velmarin::e2e

// Callers without a token hold the practice server's threads as a stranger on its network would:
// reflection streams opened and left open, each opened again as soon as it is refused.
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "server_process.hpp"
#include "task_limited.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::e2e {
namespace {

namespace reflection = grpc::reflection::v1;
using namespace std::chrono_literals;

constexpr auto kPause = 1500ms;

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

    // How many streams the server has answered and holds open now, and how many it turned away
    // or reset.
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
                if (!stream.status.ok()) {
                    refused_.fetch_add(1);
                }
                stream.state = State::Pausing;
                stream.pause.Set(&queue_, std::chrono::system_clock::now() + kPause, &stream);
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
            const auto next = queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 100ms);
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

class TokenFree : public TaskLimited {};

TEST_P(TokenFree, StreamsWithoutATokenLeaveAWorkstationItsCalls) {
    const int threads = logged_figure("threads");
    const int streams = logged_figure("token_free_streams");
    ASSERT_GT(threads, 0) << read_file(stderr_file());
    ASSERT_GT(streams, 0);
    ASSERT_LT(streams * 2, threads);

    // 200 streams, more than half the calls' threads, over eight connections from eight addresses,
    // each within what the gate lets one client hold and open.
    ReflectionFlood flood(connect_from(8), 200, 8, std::chrono::seconds(300));
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return flood.open() == streams && flood.refused() > 0;
    })) << flood.open()
        << " open, " << flood.refused() << " refused";

    // While the flood holds every stream it may, and retries the rest: a workstation gets its
    // token and its models.
    constexpr int kRounds = 20;
    int authenticated = 0;
    int listed = 0;
    std::string failures;
    for (int i = 0; i < kRounds; ++i) {
        const auto signed_in = authenticate();
        authenticated += signed_in.ok() ? 1 : 0;
        const auto models = list_models();
        listed += models.ok() ? 1 : 0;
        for (const auto& status : {signed_in, models}) {
            if (!status.ok()) {
                failures +=
                    std::to_string(status.error_code()) + " " + status.error_message() + "\n";
            }
        }
    }
    // A loaded machine may leave the transport short of a thread for a moment.
    EXPECT_GE(authenticated * 10, kRounds * 8) << failures;
    EXPECT_GE(listed * 10, kRounds * 8) << failures;
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_LE(flood.open(), streams);
    EXPECT_LT(threads_of(server_->pid()), kTaskLimit);

    flood.stop();
    const auto signed_in = authenticate();
    EXPECT_TRUE(signed_in.ok()) << signed_in.error_message();
    const auto models = list_models();
    EXPECT_TRUE(models.ok()) << models.error_message();
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_FALSE(server_->wait_exit(0ms).has_value());
    // The gate turned the flood away before the services' own budget was ever spent.
    const auto log = read_file(stderr_file());
    const std::string refused = "without_token=";
    for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) {
        EXPECT_EQ(std::stoi(log.substr(at + refused.size())), 0) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, TokenFree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "InTheClear";
                         });

}  // namespace
}  // namespace velmarin::e2e

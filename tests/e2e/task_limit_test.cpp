#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "task_limited.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

extern char** environ;

namespace velmarin::e2e {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace fs = std::filesystem;

// Health watches held open by one client, spread over several connections, all on one completion
// queue so that the client needs no thread per watch.
class WatchFlood {
  public:
    // `connect` makes a channel of its own connection.
    WatchFlood(const std::function<std::shared_ptr<grpc::Channel>()>& connect, int watches,
               int connections) {
        std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> stubs;
        for (int i = 0; i < connections; ++i) {
            stubs.push_back(grpc::health::v1::Health::NewStub(connect()));
        }
        for (int i = 0; i < watches; ++i) {
            auto watch = std::make_unique<Watch>();
            watch->reader = stubs[std::size_t(i % connections)]->PrepareAsyncWatch(
                &watch->context, HealthCheckRequest(), &queue_);
            watch->reader->StartCall(watch.get());
            watches_.push_back(std::move(watch));
        }
        stubs_ = std::move(stubs);
    }
    ~WatchFlood() {
        close_all();
        queue_.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
        }
    }

    // Waits until every watch is open or has ended; false when time ran out first.
    bool settle(std::chrono::seconds limit) {
        return pump(limit, [this] {
            for (const auto& watch : watches_) {
                if (watch->state != State::Open && watch->state != State::Ended) {
                    return false;
                }
            }
            return true;
        });
    }
    // Cancels every watch still open and waits for their ends.
    bool close_all() {
        for (const auto& watch : watches_) {
            if (watch->state != State::Ended) {
                watch->context.TryCancel();
            }
        }
        return pump(std::chrono::seconds(60), [this] {
            for (const auto& watch : watches_) {
                if (watch->state != State::Ended) {
                    return false;
                }
            }
            return true;
        });
    }

    int open() const {
        int count = 0;
        for (const auto& watch : watches_) {
            count += watch->state == State::Open ? 1 : 0;
        }
        return count;
    }
    std::vector<grpc::Status> ended() const {
        std::vector<grpc::Status> statuses;
        for (const auto& watch : watches_) {
            if (watch->state == State::Ended) {
                statuses.push_back(watch->status);
            }
        }
        return statuses;
    }

  private:
    enum class State { Starting, Reading, Open, Finishing, Ended };
    struct Watch {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientAsyncReader<HealthCheckResponse>> reader;
        HealthCheckResponse response;
        grpc::Status status;
        State state = State::Starting;
    };

    void advance(Watch& watch, bool ok) {
        switch (watch.state) {
            case State::Starting:
            case State::Reading:
            case State::Open:
                if (ok) {
                    // The first status makes the watch open; a later one only reads on.
                    watch.state = watch.state == State::Starting ? State::Reading : State::Open;
                    watch.reader->Read(&watch.response, &watch);
                } else {
                    watch.state = State::Finishing;
                    watch.reader->Finish(&watch.status, &watch);
                }
                break;
            case State::Finishing:
                watch.state = State::Ended;
                break;
            case State::Ended:
                break;
        }
    }

    template <typename Done>
    bool pump(std::chrono::seconds limit, Done done) {
        const auto deadline = std::chrono::system_clock::now() + limit;
        while (!done()) {
            void* tag = nullptr;
            bool ok = false;
            const auto next = queue_.AsyncNext(&tag, &ok, deadline);
            if (next != grpc::CompletionQueue::GOT_EVENT) {
                return false;
            }
            advance(*static_cast<Watch*>(tag), ok);
        }
        return true;
    }

    grpc::CompletionQueue queue_;
    std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> stubs_;
    std::vector<std::unique_ptr<Watch>> watches_;
};

// Takes every task the test user may still start, as another program of that user would, until
// it is killed: the server can then start no thread at all.
class TaskHog {
  public:
    TaskHog() {
        static constexpr const char* kScript =
            "import threading\n"
            "threading.stack_size(65536)\n"
            "hold = threading.Event()\n"
            "held = 0\n"
            "try:\n"
            "    while True:\n"
            "        threading.Thread(target=hold.wait, daemon=True).start()\n"
            "        held += 1\n"
            "except RuntimeError:\n"
            "    pass\n"
            "print(held, flush=True)\n"
            "hold.wait()\n";
        auto argv = as_limited_user();
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", kScript});
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        held_ = line.empty() ? 0 : std::stoi(line);
    }
    ~TaskHog() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TaskHog(const TaskHog&) = delete;
    TaskHog& operator=(const TaskHog&) = delete;

    int held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int held_ = 0;
};

TEST_P(TaskLimited, HealthWatchesBeyondTheLimitAreRefusedAndTheServerKeepsAnswering) {
    // Watches are streams without a token: they share that budget, under half the threads.
    const int watch_limit = logged_figure("token_free_streams");
    ASSERT_GT(watch_limit, 0) << read_file(stderr_file());
    ASSERT_LT(watch_limit * 2, logged_figure("threads"));

    // Over 18 connections from 9 addresses, each within what the gate lets one client hold.
    constexpr int kWatches = 450;
    WatchFlood flood(connect_from(9), kWatches, 18);
    ASSERT_TRUE(flood.settle(std::chrono::seconds(120)));
    EXPECT_GT(flood.open(), 0);
    EXPECT_LE(flood.open(), watch_limit);
    const auto refused = flood.ended();
    EXPECT_EQ(int(refused.size()) + flood.open(), kWatches);
    // Refused by the health service once the streams' places are all taken; while the burst of
    // calls still holds the calls' threads, some are refused by the transport before they reach
    // it.
    const std::string full = "this server already has " + std::to_string(watch_limit) +
                             " streams without an access token open, as many as it takes; try "
                             "again once one has closed";
    int told_full = 0;
    for (const auto& status : refused) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_THAT(
            status.error_message(),
            ::testing::AnyOf(::testing::Eq(full), ::testing::Eq("Server Threadpool Exhausted")));
        told_full += status.error_message() == full ? 1 : 0;
    }
    EXPECT_GT(told_full, 0);
    EXPECT_LT(threads_of(server_->pid()), kTaskLimit);

    // While the watches are held, the probes and a workstation are still answered.
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_TRUE(health_check().ok());
    const auto during = server_info();
    EXPECT_TRUE(during.ok()) << during.error_message();

    ASSERT_TRUE(flood.close_all());
    EXPECT_EQ(healthz(admin_port_), 200);
    const auto after = server_info();
    EXPECT_TRUE(after.ok()) << after.error_message();
    // Every watch's place comes back once the server has noticed its client left: watches opened
    // one at a time, each tried again until it is taken, reach the limit.
    std::vector<std::unique_ptr<WatchFlood>> held;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (int(held.size()) < watch_limit && std::chrono::steady_clock::now() < give_up) {
        auto one = std::make_unique<WatchFlood>(connect(), 1, 1);
        if (one->settle(std::chrono::seconds(30)) && one->open() == 1) {
            held.push_back(std::move(one));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(int(held.size()), watch_limit);
}

TEST_P(TaskLimited, ConnectionsAreTakenWhileNoThreadCanStartAndServedOnceThreadsAreFree) {
    std::optional<TaskHog> hog(std::in_place);
    ASSERT_GT(hog->held(), 0);
    // New connections are taken and their calls answered, at worst refused for want of a thread.
    for (int i = 0; i < 5; ++i) {
        const auto status = health_check();
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    const auto flood_began = std::chrono::steady_clock::now();
    {
        // Calls at once need threads the server cannot start: they are refused, and the log says
        // so once a minute at most, not once a call.
        WatchFlood flood(connect(), 20, 4);
        ASSERT_TRUE(flood.settle(std::chrono::seconds(60)));
        const auto refused = flood.ended();
        EXPECT_FALSE(refused.empty());
        for (const auto& status : refused) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        }
    }
    // The probes are answered by the admin surface's threads kept from its start.
    EXPECT_EQ(healthz(admin_port_), 200);
    const auto flood_minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                   std::chrono::steady_clock::now() - flood_began)
                                   .count();
    const auto log = read_file(stderr_file());
    const auto warnings = count_of(log,
                                   "WARN velmarin_server: gRPC calls were refused because no "
                                   "thread could be started for them");
    EXPECT_GE(warnings, 1u) << log;
    EXPECT_LE(warnings, 1u + std::size_t(flood_minutes)) << log;
    EXPECT_EQ(count_of(log, "Could not create"), 0u) << log;
    hog.reset();
    const auto checked = health_check();
    EXPECT_TRUE(checked.ok()) << checked.error_message();
    const auto info = server_info();
    EXPECT_TRUE(info.ok()) << info.error_message();
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_FALSE(server_->wait_exit(std::chrono::milliseconds(0)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Listeners, TaskLimited, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "InTheClear";
                         });

}  // namespace
}  // namespace velmarin::e2e

#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sidecar_pairing.hpp"
#include "testing/support/wait.hpp"

// A sharing sidecar's owner that is slow to answer, and a paired workstation flooding it.
namespace velmarin::sidecar_pairing {

// A's client's Inbound stream, read all along; it answers nothing by itself.
class Owner {
  public:
    explicit Owner(std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> reader,
                   std::unique_ptr<grpc::ClientContext> context)
        : context_(std::move(context)), reader_(std::move(reader)), thread_([this] { run(); }) {}
    ~Owner() {
        context_->TryCancel();
        thread_.join();
    }

    // The events from `peer` so far, once there are `count` of them; none when they do not come.
    std::optional<std::vector<v1::InboundEvent>> from(const std::string& peer, std::size_t count) {
        std::unique_lock lock(mutex_);
        std::vector<v1::InboundEvent> found;
        const bool came = changed_.wait_for(lock, velmarin::testing::kEventLimit, [&] {
            found.clear();
            for (const auto& event : events_) {
                if (event.peer_id() == peer) {
                    found.push_back(event);
                }
            }
            return found.size() >= count;
        });
        return came ? std::optional(found) : std::nullopt;
    }

    // The events from `peer` so far.
    std::size_t count(const std::string& peer) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            events_.begin(), events_.end(), [&](const auto& e) { return e.peer_id() == peer; }));
    }

  private:
    void run() {
        v1::InboundEvent event;
        while (reader_->Read(&event)) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        }
        (void)reader_->Finish();
    }

    std::unique_ptr<grpc::ClientContext> context_;
    std::unique_ptr<grpc::ClientReader<v1::InboundEvent>> reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<v1::InboundEvent> events_;
    std::thread thread_;
};

// Peer C sends 64 deliveries at once on two connections, and each again 100 ms after it ends,
// while A's client never answers C's.
class DeliveryFlood {
  public:
    DeliveryFlood(int port, const sidecar_pairing::Identity& host, const std::string& token) {
        for (int c = 0; c < 2; ++c) {
            grpc::SslCredentialsOptions trust;
            trust.pem_root_certs = host.certificate;
            grpc::ChannelArguments separate;
            separate.SetInt("flood-connection", c);
            stubs_.push_back(v1::Handoff::NewStub(grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust), separate)));
        }
        for (int i = 0; i < 64; ++i) {
            threads_.emplace_back([this, i, token] { run(*stubs_[std::size_t(i % 2)], token); });
        }
    }
    ~DeliveryFlood() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto* context : open_) {
                context->TryCancel();
            }
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Its calls that ended, and those refused RESOURCE_EXHAUSTED, so far.
    std::uint64_t ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::uint64_t refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    // The texts of its refusals so far, and its other endings, for a failure to show.
    std::string seen() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& text : refusals_) {
            all += "[" + text + "] ";
        }
        for (const auto& text : others_) {
            all += "{" + text + "} ";
        }
        return all + std::to_string(ended_) + " ended";
    }

    // The first refusal whose text is `text` has come.
    bool refused_with(const std::string& text) {
        return velmarin::testing::wait_until([&] {
            std::lock_guard lock(mutex_);
            return refusals_.contains(text);
        });
    }

  private:
    void run(v1::Handoff::Stub& stub, const std::string& token) {
        while (true) {
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + token);
            context.set_deadline(std::chrono::system_clock::now() + 120s);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
                open_.insert(&context);
            }
            v1::DeliverRequest request;
            request.set_report_id("flood");
            v1::DeliverResponse response;
            const auto status = stub.Deliver(&context, request, &response);
            {
                std::lock_guard lock(mutex_);
                open_.erase(&context);
                if (stopping_) {
                    return;
                }
                ++ended_;
                if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
                    refusals_.insert(status.error_message());
                    ++refused_;
                } else {
                    others_.insert(std::to_string(status.error_code()) + " " +
                                   status.error_message());
                }
            }
            // Sent again a moment after its end, as a client told to try again once one of its
            // calls has closed would.
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<std::unique_ptr<v1::Handoff::Stub>> stubs_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::set<grpc::ClientContext*> open_;
    std::set<std::string> refusals_;
    std::set<std::string> others_;
    std::uint64_t ended_ = 0;
    std::uint64_t refused_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace velmarin::sidecar_pairing

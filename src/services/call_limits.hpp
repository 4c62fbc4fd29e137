#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "domain/identity.hpp"
#include "services/idle_watch.hpp"
#include "services/refusal_log.hpp"

namespace velmarin::services {

// What callers may hold of a listener's call threads, each call a thread for as long as it runs.
// Calls that run before any token is checked share one budget of half the threads, so strangers
// holding streams open leave the other half to workstations with a token; of that budget, the
// streams that stay open take three quarters at most, so the quick calls by which a workstation
// gets its token (Authenticate, Introduce) still find room. A workstation holds only so many calls
// at once, so it cannot take every thread either. Beyond a share a call is refused at once with
// RESOURCE_EXHAUSTED, and counted for the log. A paired workstation on the peer listener is held
// the same way, to its own share of that listener's few threads.
class CallLimits {
  public:
    // A workstation's client holds a handful of calls at once: its relay attachment, directory
    // and held-audio streams, the peering streams, a dictation or two, model downloads, an upload
    // or a fetch of a take. Twice the most it can be seen to need, and well under the threads the
    // workstations share.
    static constexpr std::size_t kCallsPerWorkstation = 32;
    // How long a stream without a token may go without a request or without reading.
    static constexpr std::chrono::milliseconds kIdleLimit{60'000};

    struct Sizes {
        std::size_t token_free_calls = 0;
        std::size_t token_free_streams = 0;
        std::size_t per_workstation = kCallsPerWorkstation;
        // A paired workstation's calls at once: a quarter of the threads, so that with one peer
        // holding its share, another peer and the pairing exchanges still find threads.
        std::size_t per_peer = 1;
        std::chrono::milliseconds idle_limit = kIdleLimit;
    };
    // The shares of a listener whose calls may hold `call_threads` threads.
    static Sizes for_threads(std::size_t call_threads);

    enum class Kind {
        Quick,   // answered at once
        Stream,  // stays open for as long as its client keeps it
    };

    // A place taken; given back when destroyed.
    class Held {
      public:
        Held() = default;
        explicit Held(std::function<void()> release) : release_(std::move(release)) {}
        Held(Held&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                give_back();
                release_ = std::exchange(other.release_, nullptr);
            }
            return *this;
        }
        ~Held() { give_back(); }

      private:
        void give_back() {
            if (auto release = std::exchange(release_, nullptr)) {
                release();
            }
        }

        std::function<void()> release_;
    };

    explicit CallLimits(Sizes sizes);

    // A place for a call that holds no token (yet).
    std::expected<Held, grpc::Status> without_token(Kind kind);
    // A place for a call of `caller`; only a workstation's and a paired workstation's calls are
    // counted.
    std::expected<Held, grpc::Status> for_caller(const domain::Subject& caller);

    // Ends the call once it has made no progress for the idle limit.
    IdleWatch::Watched watch_idle(grpc::ServerContext& context) { return idle_.watch(context); }

    const Sizes& sizes() const { return sizes_; }
    RefusalLog& refusals() { return refusals_; }

  private:
    const Sizes sizes_;
    std::mutex mutex_;
    std::size_t token_free_calls_ = 0;
    std::size_t token_free_streams_ = 0;
    std::map<std::string, std::size_t, std::less<>> per_workstation_;  // by device id
    std::map<std::string, std::size_t, std::less<>> per_peer_;         // by peer id
    RefusalLog refusals_;
    IdleWatch idle_;
};

}  // namespace velmarin::services

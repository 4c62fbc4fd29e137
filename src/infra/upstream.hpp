#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/port/client_updates.hpp"
#include "app/port/published_release.hpp"
#include "app/sync/named_lock.hpp"

namespace velmarin::infra {

// The daily question whether a newer server has been published, and its last answer for the
// admin surface. The request is a bare GET of the configured address: it tells the service
// nothing about this server. Nothing is ever downloaded because of the answer.
class Upstream final : public app::PublishedRelease {
  public:
    static constexpr std::chrono::milliseconds kTimeout{20'000};
    static constexpr std::size_t kLargestAnswer = 64 * 1024;

    // Without a policy (a server with no store) every check asks.
    Upstream(std::string endpoint, std::string running, std::shared_ptr<app::UpdatePolicy> policy,
             std::chrono::milliseconds timeout = kTimeout);

    std::optional<std::string> published() const override;

    // One check. A failure leaves the last answer as it was and is logged at debug only, so a
    // release-check service that is down never troubles anyone. A stop ends a request under way
    // at once, without a word, so the server's stop never waits out the time limit.
    void check(std::stop_token stop = {});

  private:
    void set_published(std::optional<std::string> version);

    std::string endpoint_;
    std::string running_;
    std::shared_ptr<app::UpdatePolicy> policy_;
    std::chrono::milliseconds timeout_;
    mutable app::Guarded<std::optional<std::string>> published_;
};

// The waits between checks: the period, or `stop`, whichever comes first; false when stopped.
using CheckWait = std::function<bool(std::stop_token, std::chrono::seconds)>;

// The first check comes `first_delay` after the start, each later one a day after the previous
// one ended, until `stop`.
void update_check_task(Upstream& upstream, std::stop_token stop,
                       std::chrono::seconds first_delay = std::chrono::seconds(300),
                       const CheckWait& wait = {});

}  // namespace velmarin::infra

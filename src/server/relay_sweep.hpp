#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "app/port/relay.hpp"
#include "app/usecase/relay.hpp"

namespace velmarin::server {

// The monotonic time the sweep keeps its schedule by, and its wait; a seam for tests.
class SweepTicker {
  public:
    virtual ~SweepTicker() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // False when `stop` came first.
    virtual bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point when) = 0;
};

class SteadyTicker final : public SweepTicker {
  public:
    std::chrono::steady_clock::time_point now() const override;
    bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point when) override;
};

// Forgets what nobody came back for: the relay's old envelopes and held takes, and the takes'
// files. A pass runs at once and then every hour; passes missed while the machine slept or a pass
// ran long are run back to back, so the schedule catches up rather than drifting.
class RelaySweep {
  public:
    static constexpr std::chrono::seconds kPeriod{3600};

    RelaySweep(std::shared_ptr<const app::RelayUseCase> relay,
               std::shared_ptr<app::RelayAudioBlobs> blobs,
               std::shared_ptr<SweepTicker> ticker = std::make_shared<SteadyTicker>());

    // Until `stop`.
    void run(std::stop_token stop);
    // One pass: the rows first, then the files of the takes whose rows went, even when the pass
    // failed part way.
    void pass();

  private:
    std::shared_ptr<const app::RelayUseCase> relay_;
    std::shared_ptr<app::RelayAudioBlobs> blobs_;
    std::shared_ptr<SweepTicker> ticker_;
};

}  // namespace velmarin::server

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "app/port/clock.hpp"
#include "app/port/relay.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Why the relay will not carry something, in the order the Relay service answers them.
enum class RelayRefusal { NotEnrolled, NotPaired, ToItself, TooLarge, Full };

// The text a workstation is given for a refusal.
std::string_view to_string(RelayRefusal refusal);

// A refusal is the relay's decision; a store error is a failure to decide.
using RelayError = std::variant<RelayRefusal, domain::StoreError>;

struct SweepResult {
    std::uint64_t envelopes = 0;
    std::vector<std::int64_t> takes;

    friend bool operator==(const SweepResult&, const SweepResult&) = default;
};

// Who may hand what to whom through the relay, how much audio it holds, and how long it keeps
// what nobody came back for. The relay never opens what it carries.
class RelayUseCase {
  public:
    static constexpr std::uint64_t kLargestTake = 209'715'200;
    static constexpr std::uint64_t kAudioHeldInAll = 5'368'709'120;
    static constexpr std::chrono::seconds kEnvelopeAge{2'592'000};
    static constexpr std::chrono::seconds kTakeAge{604'800};

    RelayUseCase(std::shared_ptr<RelayStore> store,
                 std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    std::expected<void, RelayError> check_route(const domain::DeviceId& caller,
                                                const domain::DeviceId& named) const;
    std::expected<void, RelayError> admit_take(std::uint64_t size) const;

    // Deletes rows only; the caller deletes the files of the takes it is handed back. When it
    // fails part way, the takes already dropped are still in `SweepFailure::dropped` so their
    // files can go too.
    struct SweepFailure {
        domain::StoreError error;
        std::vector<std::int64_t> dropped;
    };
    std::expected<SweepResult, SweepFailure> sweep() const;

  private:
    std::shared_ptr<RelayStore> store_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace velmarin::app

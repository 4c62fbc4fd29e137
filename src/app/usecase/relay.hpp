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
#include "app/sync/named_lock.hpp"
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

// What the start-up check of held audio put right: rows whose file was missing, now forgotten,
// and files no row named, now removed.
struct HeldAudioCheck {
    std::vector<std::int64_t> forgotten;
    std::vector<std::int64_t> removed;

    friend bool operator==(const HeldAudioCheck&, const HeldAudioCheck&) = default;
};

// Room held for a take while its bytes arrive, counted with what the relay already holds, so two
// uploads at once cannot both squeeze into the last of the room. Given back when dropped.
class TakeReservation {
  public:
    TakeReservation(TakeReservation&& other) noexcept
        : in_flight_(std::move(other.in_flight_)), bytes_(other.bytes_) {}
    TakeReservation& operator=(TakeReservation&&) = delete;
    TakeReservation(const TakeReservation&) = delete;
    TakeReservation& operator=(const TakeReservation&) = delete;
    ~TakeReservation();

  private:
    friend class RelayUseCase;
    TakeReservation(std::shared_ptr<Guarded<std::uint64_t>> in_flight, std::uint64_t bytes)
        : in_flight_(std::move(in_flight)), bytes_(bytes) {}

    std::shared_ptr<Guarded<std::uint64_t>> in_flight_;
    std::uint64_t bytes_;
};

// Who may hand what to whom through the relay, how much audio it holds, and how long it keeps
// what nobody came back for. The relay never opens what it carries.
class RelayUseCase {
  public:
    static constexpr std::uint64_t kLargestTake = 209'715'200;
    static constexpr std::uint64_t kAudioHeldInAll = 5'368'709'120;
    static constexpr std::chrono::seconds kEnvelopeAge{2'592'000};
    static constexpr std::chrono::seconds kTakeAge{604'800};

    RelayUseCase(std::shared_ptr<RelayStore> store, std::shared_ptr<RelayAudioBlobs> blobs,
                 std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    std::expected<void, RelayError> check_route(const domain::DeviceId& caller,
                                                const domain::DeviceId& named) const;
    // Admits a take of `size` announced bytes and holds room for it until the reservation goes.
    std::expected<TakeReservation, RelayError> admit_take(std::uint64_t size) const;

    // Deletes rows only; the caller deletes the files of the takes it is handed back. A take left
    // again since it was listed is not old any more and stays. When the sweep fails part way, the
    // takes already dropped are still in `SweepFailure::dropped` so their files can go too.
    struct SweepFailure {
        domain::StoreError error;
        std::vector<std::int64_t> dropped;
    };
    std::expected<SweepResult, SweepFailure> sweep() const;

    // Breaks the pair and forgets what was held between the two, the takes' files included.
    std::expected<void, domain::StoreError> unpair(const domain::DeviceId& a,
                                                   const domain::DeviceId& b) const;

    // At start, before anything is served: a take whose file is gone is forgotten, so that no
    // workstation is told it is held while nobody can fetch it, and a file that no take names
    // (left by a stop part way through keeping or dropping a take) is removed.
    std::expected<HeldAudioCheck, domain::StoreError> check_held_audio() const;

  private:
    std::shared_ptr<RelayStore> store_;
    std::shared_ptr<RelayAudioBlobs> blobs_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<Guarded<std::uint64_t>> in_flight_ = std::make_shared<Guarded<std::uint64_t>>();
};

}  // namespace velmarin::app

/*
 * Declares a relay store that keeps pairs of devices, sealed envelopes queued for a device and
 * records of held audio in database tables, reached through a shared Store and given a Clock. An
 * envelope's contents pass through this interface as bytes, while audio comes in only as a key, a
 * length and a placement. Each operation answers with a Result, so a caller meets a failure as a
 * value it has to look at.
 */
#pragma once

#include <memory>

#include "app/port/clock.hpp"
#include "app/port/relay.hpp"

namespace velmarin::infra {

// A forward declaration is enough, because a shared_ptr member may point to an incomplete type;
// users of this header need not include the store's own.
class Store;

// The relay's pairs, queued envelopes and held takes in the relay tables. Two workstations named
// together are put in DevicePair order before any statement, so either order names one row.
class StoredRelay final : public app::RelayStore {
  public:
    StoredRelay(std::shared_ptr<Store> store, std::shared_ptr<const app::Clock> clock)
        : store_(std::move(store)), clock_(std::move(clock)) {}

    Result<void> pair(const Id& a, const Id& b) override;
    Result<std::vector<std::int64_t>> unpair(const Id& a, const Id& b) override;
    Result<bool> are_paired(const Id& a, const Id& b) override;
    Result<std::vector<Id>> partners(const Id& device) override;
    Result<std::vector<app::RelayPair>> pairs() override;
    Result<bool> queue_envelope(const Id& from, const Id& to, std::string_view report_id,
                                std::uint32_t handoff_number, std::string_view kind,
                                std::span<const std::uint8_t> sealed) override;
    Result<std::vector<app::QueuedEnvelope>> queued_for(const Id& device) override;
    Result<std::vector<app::QueuedEnvelope>> queued_page(const Id& device, std::int64_t after,
                                                         app::EnvelopePage page) override;
    Result<std::vector<app::QueuedHolding>> queued_by_sender() override;
    Result<void> drop_envelope(std::int64_t id) override;
    // Here `bytes` is a length, unlike `sealed` in queue_envelope, which carries the contents
    // themselves.
    Result<std::optional<app::TakeHeld>> hold_audio(const Id& from, const Id& to,
                                                    const app::TakeKey& take, std::uint64_t bytes,
                                                    const app::TakePlacement& placement) override;
    // The two layers differ: an error in the Result is a call that failed, an empty optional is a
    // call that worked and has no audio to give.
    Result<std::optional<app::HeldAudio>> held_audio(const Id& to,
                                                     const app::TakeKey& take) override;
    Result<std::vector<app::ListedTake>> audio_between(const Id& a, const Id& b, std::int64_t after,
                                                       std::size_t most) override;
    Result<void> drop_audio(std::int64_t id) override;
    Result<bool> drop_audio_queued_before(std::int64_t id,
                                          std::chrono::system_clock::time_point cutoff) override;
    Result<std::vector<app::HeldLength>> held_lengths() override;
    Result<std::vector<app::SenderHolding>> held_by_sender() override;
    Result<std::vector<app::HeldAudio>> audio_older_than(
        std::chrono::system_clock::time_point cutoff) override;
    Result<std::uint64_t> drop_envelopes_older_than(
        std::chrono::system_clock::time_point cutoff) override;
    Result<app::RelayTotals> envelope_count() override;

  private:
    // Shared ownership keeps the store alive for as long as this object exists, whichever owner
    // lets go first.
    std::shared_ptr<Store> store_;
    std::shared_ptr<const app::Clock> clock_;
};

}  // namespace velmarin::infra

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/port/clock.hpp"
#include "app/port/relay.hpp"
#include "app/usecase/envelope_room.hpp"
#include "app/usecase/relay_room.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

struct SweepResult {
    std::uint64_t envelopes = 0;
    std::vector<std::int64_t> takes;

    friend bool operator==(const SweepResult&, const SweepResult&) = default;
};

// What the start-up check of held audio put right: rows whose file was missing or shorter than
// the take, now forgotten with their files, and files no row named, now removed.
struct HeldAudioCheck {
    std::vector<std::int64_t> forgotten;
    std::vector<std::int64_t> cut_short;
    std::vector<std::int64_t> removed;

    friend bool operator==(const HeldAudioCheck&, const HeldAudioCheck&) = default;
};

// Who may hand what to whom through the relay, how much audio it holds, and how long it keeps
// what nobody came back for. The relay never opens what it carries.
class RelayUseCase {
  public:
    static constexpr std::uint64_t kLargestTake = RelayRoom::kLargestTake;
    static constexpr std::uint64_t kAudioHeldInAll = RelayRoom::kAudioHeldInAll;
    static constexpr std::chrono::seconds kEnvelopeAge{2'592'000};
    static constexpr std::chrono::seconds kTakeAge{604'800};

    RelayUseCase(
        std::shared_ptr<RelayStore> store, std::shared_ptr<RelayAudioBlobs> blobs,
        std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
        RelayRoom::Now steady = [] { return std::chrono::steady_clock::now(); },
        EnvelopeRoom::Bounds envelopes = EnvelopeRoom::kBounds);

    std::expected<void, RelayError> check_route(const domain::DeviceId& caller,
                                                const domain::DeviceId& named) const;
    // Admits a take of `size` announced bytes under `key` from `sender` and holds room for it,
    // its keys counted, until the reservation goes (see RelayRoom for the shares).
    std::expected<TakeReservation, RelayError> admit_take(const domain::DeviceId& sender,
                                                          std::uint64_t size,
                                                          const TakeKey& key) const;
    // Queues a sealed envelope for a workstation that is away, if the room for reports has it for
    // this sender (see EnvelopeRoom for the shares). Answers whether it was stored: false when
    // the same report and handoff number already waits for `to`.
    std::expected<bool, RelayError> queue_envelope(const domain::DeviceId& from,
                                                   const domain::DeviceId& to,
                                                   std::string_view report_id,
                                                   std::uint32_t handoff_number,
                                                   std::string_view kind,
                                                   std::span<const std::uint8_t> sealed) const;

    // The life of a held take, in order: its upload arrives in a file of its own (the service
    // writes it); `keep_take` makes it the held take; `open_take` serves it; `sweep` or `unpair`
    // forget it; and after a stop, `check_held_audio` puts right what the stop cut short.

    // Keeps a whole upload as the take `key` from `from` for `to`. Its bytes reach the disk before
    // its file is put under the new row's id, and the directory does before the row is committed,
    // so that after a power cut a kept row has its whole file. The file of the take it replaced
    // goes last. False, with the upload left as it was, when another workstation left that take:
    // none replaces what another one left.
    std::expected<bool, domain::StoreError> keep_take(const domain::DeviceId& from,
                                                      const domain::DeviceId& to,
                                                      const TakeKey& key, std::uint64_t bytes,
                                                      const std::string& upload) const;

    // The take left for `to` by `from`, opened whole: its row, and its file as it was at opening,
    // which a take sent again meanwhile does not change. None when no such take is here whole.
    struct OpenedTake {
        HeldAudio row;
        std::unique_ptr<TakeFile> file;
    };
    std::expected<std::optional<OpenedTake>, domain::StoreError> open_take(
        const domain::DeviceId& from, const domain::DeviceId& to, const TakeKey& key) const;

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

    // At start, before anything is served: a take whose file is gone or shorter than the take
    // (a power cut before the disk had it all) is forgotten with its file, so that no workstation
    // is told it is held while nobody can fetch it and its sender sends it again; a file that no
    // take names (left by a stop part way through keeping or dropping a take) is removed.
    std::expected<HeldAudioCheck, domain::StoreError> check_held_audio() const;

  private:
    std::shared_ptr<RelayStore> store_;
    std::shared_ptr<RelayAudioBlobs> blobs_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<RelayRoom> room_;
    std::shared_ptr<EnvelopeRoom> envelopes_;
};

}  // namespace velmarin::app

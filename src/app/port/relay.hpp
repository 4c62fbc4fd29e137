#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Names one take on the relay: the document, the take within it, and the digest of its audio.
struct TakeKey {
    std::string report_id;
    std::string take_id;
    std::string digest;

    friend bool operator==(const TakeKey&, const TakeKey&) = default;
};

// Two paired workstations and when they were last paired.
struct RelayPair {
    domain::DevicePair pair;
    std::chrono::sys_seconds paired_at{};

    friend bool operator==(const RelayPair&, const RelayPair&) = default;
};

// A sealed envelope waiting for a workstation that is not attached. The relay never opens it.
struct QueuedEnvelope {
    std::int64_t id = 0;  // queue order
    domain::DeviceId from;
    domain::DeviceId to;
    std::string report_id;
    std::uint32_t handoff_number = 0;
    std::string kind;  // as the sender gave it, never interpreted
    std::vector<std::uint8_t> sealed;
    std::chrono::sys_seconds queued_at{};

    friend bool operator==(const QueuedEnvelope&, const QueuedEnvelope&) = default;
};

// A take of sealed audio held for a workstation; its bytes lie in RelayAudioBlobs under `id`.
struct HeldAudio {
    std::int64_t id = 0;
    domain::DeviceId from;
    domain::DeviceId to;
    TakeKey take;
    std::uint64_t bytes = 0;
    std::chrono::sys_seconds queued_at{};

    friend bool operator==(const HeldAudio&, const HeldAudio&) = default;
};

// How much the relay holds.
struct RelayTotals {
    std::uint64_t envelopes = 0;    // queued envelopes
    std::uint64_t audio_bytes = 0;  // sealed bytes of every held take

    friend bool operator==(const RelayTotals&, const RelayTotals&) = default;
};

// The relay's pairs, queued envelopes and held audio. Two workstations named together are a pair
// in either order.
class RelayStore {
  public:
    virtual ~RelayStore() = default;

    template <typename T>
    using Result = std::expected<T, domain::StoreError>;
    using Id = domain::DeviceId;

    // Pairing again renews the time.
    virtual Result<void> pair(const Id& a, const Id& b) = 0;
    // Also deletes the envelopes and the audio held between the two, in either direction, all or
    // nothing; answers the ids of the takes whose rows went, so their files can go too.
    virtual Result<std::vector<std::int64_t>> unpair(const Id& a, const Id& b) = 0;
    virtual Result<bool> are_paired(const Id& a, const Id& b) = 0;
    virtual Result<std::vector<Id>> partners(const Id& device) = 0;
    virtual Result<std::vector<RelayPair>> pairs() = 0;
    // Queued with the current time; an envelope already queued for the same recipient, report and
    // handoff number stays and this one is ignored. Answers whether this one was stored.
    virtual Result<bool> queue_envelope(const Id& from, const Id& to, std::string_view report_id,
                                        std::uint32_t handoff_number, std::string_view kind,
                                        std::span<const std::uint8_t> sealed) = 0;
    // Oldest first.
    virtual Result<std::vector<QueuedEnvelope>> queued_for(const Id& device) = 0;
    virtual Result<void> drop_envelope(std::int64_t id) = 0;
    // The id of the held take; a take already held for the same recipient and key is updated
    // (size, time, sender) and keeps its id.
    virtual Result<std::int64_t> hold_audio(const Id& from, const Id& to, const TakeKey& take,
                                            std::uint64_t bytes) = 0;
    virtual Result<std::optional<HeldAudio>> held_audio(const Id& to, const TakeKey& take) = 0;
    // Every take held between the two, in either direction.
    virtual Result<std::vector<TakeKey>> audio_between(const Id& a, const Id& b) = 0;
    virtual Result<void> drop_audio(std::int64_t id) = 0;
    // The sweep's drop: the take goes only while it is still queued before `cutoff`, so one sent
    // again after the sweep listed it stays. Answers whether it went.
    virtual Result<bool> drop_audio_queued_before(std::int64_t id,
                                                  std::chrono::system_clock::time_point cutoff) = 0;
    // The total size of all held audio.
    virtual Result<std::uint64_t> held_bytes() = 0;
    // Every take queued strictly before `cutoff`.
    virtual Result<std::vector<HeldAudio>> audio_older_than(
        std::chrono::system_clock::time_point cutoff) = 0;
    // Deletes the envelopes queued strictly before `cutoff`; answers how many went. The caller
    // reads the clock, so what counts as old is decided in one place.
    virtual Result<std::uint64_t> drop_envelopes_older_than(
        std::chrono::system_clock::time_point cutoff) = 0;
    // The queued envelopes and the held audio bytes, counted together.
    virtual Result<RelayTotals> envelope_count() = 0;
};

// Receives the bytes of a take in order; answers false to stop reading.
using BlobSink = std::function<bool(std::span<const std::uint8_t>)>;

// The bytes of held audio, one file per held take.
class RelayAudioBlobs {
  public:
    virtual ~RelayAudioBlobs() = default;

    // The take's file holds exactly these bytes afterwards.
    virtual std::expected<void, std::error_code> write(std::int64_t id,
                                                       std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, std::error_code> read(std::int64_t id, const BlobSink& sink) = 0;
    virtual std::expected<void, std::error_code> remove(std::int64_t id) = 0;
    virtual std::expected<std::uint64_t, std::error_code> size(std::int64_t id) = 0;
};

}  // namespace velmarin::app

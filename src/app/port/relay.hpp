#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What one row of the relay keeps besides the fields a client chose: its row id, the two
// workstations' ids (36 characters each), its numbers and times, and its index entries.
inline constexpr std::uint64_t kRelayRowBytes = 256;
// How often a key a client chose is counted: once in its row and once in the index that finds
// the row by it, whose pages fill by about two thirds as keys come at random, so half as much
// again. StoredRelayTest.WhatTheBoundsCountCoversWhatTheDatabaseKeeps holds the count to the disk.
inline constexpr std::uint64_t kIndexedKeyCopies = 3;

// What a queued envelope keeps, counted in every bound of the queued reports and in an attach's
// page: its sealed bytes, its kind, its report id (in its row and in the index that keeps one
// envelope a report and handoff number) and its row. An envelope with no sealed bytes costs its
// fields all the same. The store sums the same from the lengths of its columns.
constexpr std::uint64_t envelope_cost(std::uint64_t report_id, std::uint64_t kind,
                                      std::uint64_t sealed) {
    return sealed + kind + kIndexedKeyCopies * report_id + kRelayRowBytes;
}

// What a held take keeps besides its audio: its three keys (in its row and in the index that
// finds a take by them) and its row. A take of no audio costs this all the same.
constexpr std::uint64_t take_keys_cost(const TakeKey& key) {
    return kIndexedKeyCopies * (key.report_id.size() + key.take_id.size() + key.digest.size()) +
           kRelayRowBytes;
}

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

// What the envelopes one sender has queued for one recipient keep (envelope_cost, summed).
struct QueuedHolding {
    domain::DeviceId from;
    domain::DeviceId to;
    std::uint64_t bytes = 0;

    friend bool operator==(const QueuedHolding&, const QueuedHolding&) = default;
};

// How much of a queue one read hands over: at most `envelopes` of them costing `bytes` together
// (envelope_cost: the fields with the sealed bytes), except that an envelope larger than `bytes`
// comes alone, so every read makes headway.
struct EnvelopePage {
    std::size_t envelopes = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const EnvelopePage&, const EnvelopePage&) = default;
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

// A held take's row id and its keys, as a listing hands them over.
struct ListedTake {
    std::int64_t id = 0;
    TakeKey take;

    friend bool operator==(const ListedTake&, const ListedTake&) = default;
};

// A held take's row id and the length its row records.
struct HeldLength {
    std::int64_t id = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const HeldLength&, const HeldLength&) = default;
};

// What `RelayStore::hold_audio` answers: the new row's id and the row it replaced, whose file
// the caller removes.
struct TakeHeld {
    std::int64_t id = 0;
    std::optional<std::int64_t> replaced;

    friend bool operator==(const TakeHeld&, const TakeHeld&) = default;
};

// How a take's file is put under its row's id while the row is recorded, and taken out again.
struct TakePlacement {
    std::function<std::expected<void, domain::StoreError>(std::int64_t id)> place;
    std::function<void(std::int64_t id)> withdraw;
};

// What the takes held from one sender keep: their audio and take_keys_cost of each.
struct SenderHolding {
    domain::DeviceId sender;
    std::uint64_t bytes = 0;

    friend bool operator==(const SenderHolding&, const SenderHolding&) = default;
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
    // The envelopes queued for `device` after the one whose id is `after` (0: from the first),
    // oldest first, as many as `page` allows. A queue is handed over a page at a time, so neither
    // the memory nor the database's one connection is held for the whole of a long one.
    virtual Result<std::vector<QueuedEnvelope>> queued_page(const Id& device, std::int64_t after,
                                                            EnvelopePage page) = 0;
    // What each sender has queued for each recipient keeps (envelope_cost of each envelope), for
    // every pair that has any: sums kept as envelopes come and go, so a read costs one row a
    // pair however many envelopes wait.
    virtual Result<std::vector<QueuedHolding>> queued_by_sender() = 0;
    virtual Result<void> drop_envelope(std::int64_t id) = 0;
    // Records a take under a row id never used before and answers it with the id of the row it
    // replaced: a take already held for the same recipient and key from the same sender gives
    // way to the new one. `place` puts the take's file under the new id before the row is kept,
    // and the row is kept only if it succeeds; `withdraw` takes the file out again when the row
    // could not be kept after all. So a stop at any moment leaves the earlier take or the new one
    // with its row and file agreeing, and at most a file no row names. None, with nothing
    // changed, when that take is held from another sender: no workstation replaces what another
    // one left.
    virtual Result<std::optional<TakeHeld>> hold_audio(const Id& from, const Id& to,
                                                       const TakeKey& take, std::uint64_t bytes,
                                                       const TakePlacement& placement) = 0;
    virtual Result<std::optional<HeldAudio>> held_audio(const Id& to, const TakeKey& take) = 0;
    // The takes held between the two, in either direction, after the one whose id is `after`
    // (0: from the first), in the order they were kept, `most` at most: a listing is read a page
    // at a time, never whole, since a pair's takes of no audio may be many.
    virtual Result<std::vector<ListedTake>> audio_between(const Id& a, const Id& b,
                                                          std::int64_t after, std::size_t most) = 0;
    virtual Result<void> drop_audio(std::int64_t id) = 0;
    // The sweep's drop: the take goes only while it is still queued before `cutoff`, so one sent
    // again after the sweep listed it stays. Answers whether it went.
    virtual Result<bool> drop_audio_queued_before(std::int64_t id,
                                                  std::chrono::system_clock::time_point cutoff) = 0;
    // The id and recorded length of every held take.
    virtual Result<std::vector<HeldLength>> held_lengths() = 0;
    // What the takes of each sender that has any held keep: their audio and their keys' cost,
    // kept summed as takes come and go, so a read costs one row a sender.
    virtual Result<std::vector<SenderHolding>> held_by_sender() = 0;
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

// One take's file, opened once and read from its start.
class TakeFile {
  public:
    virtual ~TakeFile() = default;

    // Its length when it was opened.
    virtual std::uint64_t size() const = 0;
    // The next bytes, at most `into.size()` of them; 0 at the end.
    virtual std::expected<std::size_t, domain::StoreError> read(std::span<std::uint8_t> into) = 0;
};

// The sealed bytes of held takes, one file per held-audio row, named only by the row's id. The
// server never opens what a take holds.
class RelayAudioBlobs {
  public:
    virtual ~RelayAudioBlobs() = default;

    template <typename T>
    using Result = std::expected<T, domain::StoreError>;

    // Appends to the take's file, creating it when missing; never truncates.
    virtual Result<void> write(std::int64_t id, std::span<const std::uint8_t> bytes) = 0;
    // One read of at most `len` bytes from `offset`; empty at or past the end, and for a take
    // that has no file.
    virtual Result<std::vector<std::uint8_t>> read(std::int64_t id, std::uint64_t offset,
                                                   std::size_t len) = 0;
    // A take without a file is no error.
    virtual Result<void> delete_blob(std::int64_t id) = 0;
    // 0 for a take without a file.
    virtual Result<std::uint64_t> size(std::int64_t id) = 0;

    // An upload is written to a file of its own, so two uploads of one take never mix and the
    // copy held so far stays whole until the new one replaces it in one step.
    virtual Result<std::string> start_upload() = 0;
    virtual Result<void> append_upload(const std::string& upload,
                                       std::span<const std::uint8_t> bytes) = 0;
    // Returns once the upload's bytes are on the disk.
    virtual Result<void> flush_upload(const std::string& upload) = 0;
    // The upload becomes the take's file, replacing any earlier one at once; returns once the new
    // name is on the disk.
    virtual Result<void> commit_upload(const std::string& upload, std::int64_t id) = 0;
    // Removes what the upload wrote; an upload already gone is no error.
    virtual void discard_upload(const std::string& upload) = 0;

    // The take's file as it is now, for one reader from its start; a take replaced meanwhile
    // does not change what this reader sees. None when the take has no file.
    virtual Result<std::unique_ptr<TakeFile>> open_take(std::int64_t id) = 0;
    // The ids of every take that has a file.
    virtual Result<std::vector<std::int64_t>> take_ids() = 0;
};

}  // namespace velmarin::app

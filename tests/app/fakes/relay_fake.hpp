/*
 * Holds a relay's state in memory as two independent halves: the store keeps pairs, queued
 * envelopes and rows for held takes, and the blobs keep audio bytes. They have take ids in common
 * and nothing else, so dropping a row leaves its bytes and the caller must delete the blob itself.
 * In the store, operations of the interface lock the mutex and then go through begin(), which
 * notes the call and gives a prepared failure before any table changes. Uploads build up under a
 * name and become a take's bytes when committed.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/port/clock.hpp"
#include "app/port/relay.hpp"
#include "clock_fake.hpp"

namespace velmarin::app::testing {

// The relay's tables in memory. Every call is noted by name in `calls()`, in order; any operation
// can be told to fail. Rows can be put in with any time through `put_envelope` and `put_audio`.
class FakeRelayStore final : public RelayStore {
  public:
    // Without an argument the store makes its own fake clock, which the test has no handle on;
    // pass a shared one to control the times that new rows get.
    explicit FakeRelayStore(std::shared_ptr<const Clock> clock = std::make_shared<FakeClock>())
        : clock_(std::move(clock)) {}

    Result<void> pair(const Id& a, const Id& b) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("pair")) {
            return std::unexpected(*e);
        }
        // Pairing the same two again keeps one row and moves its time to now.
        pairs_[domain::DevicePair::make(a, b)] = now();
        return {};
    }
    Result<std::vector<std::int64_t>> unpair(const Id& a, const Id& b) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("unpair")) {
            return std::unexpected(*e);
        }
        pairs_.erase(domain::DevicePair::make(a, b));
        // Matches both directions, so what either device left for the other goes with the pair.
        const auto between = [&](const Id& from, const Id& to) {
            return (from == a && to == b) || (from == b && to == a);
        };
        std::erase_if(envelopes_, [&](const QueuedEnvelope& e) { return between(e.from, e.to); });
        // Ids are gathered before the erase below, after which the rows can no longer name them.
        // The caller needs them because no audio bytes are deleted here.
        std::vector<std::int64_t> takes;
        for (const auto& h : audio_) {
            if (between(h.from, h.to)) {
                takes.push_back(h.id);
            }
        }
        std::erase_if(audio_, [&](const HeldAudio& h) { return between(h.from, h.to); });
        return takes;
    }
    Result<bool> are_paired(const Id& a, const Id& b) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("are_paired")) {
            return std::unexpected(*e);
        }
        return pairs_.contains(domain::DevicePair::make(a, b));
    }
    Result<std::vector<Id>> partners(const Id& device) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("partners")) {
            return std::unexpected(*e);
        }
        std::vector<Id> found;
        for (const auto& [p, at] : pairs_) {
            if (p.first == device) {
                found.push_back(p.second);
            } else if (p.second == device) {
                found.push_back(p.first);
            }
        }
        return found;
    }
    Result<std::vector<RelayPair>> pairs() override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("pairs")) {
            return std::unexpected(*e);
        }
        std::vector<RelayPair> all;
        for (const auto& [p, at] : pairs_) {
            all.push_back(RelayPair{p, at});
        }
        return all;
    }
    Result<bool> queue_envelope(const Id& from, const Id& to, std::string_view report_id,
                                std::uint32_t handoff_number, std::string_view kind,
                                std::span<const std::uint8_t> sealed) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("queue_envelope")) {
            return std::unexpected(*e);
        }
        // An envelope is the same one when recipient, report and handoff number agree; sender,
        // kind and content do not count. A repeat adds nothing, keeps the first content and its
        // time, and answers false, as a success rather than an error.
        const bool held = std::ranges::any_of(envelopes_, [&](const QueuedEnvelope& e) {
            return e.to == to && e.report_id == report_id && e.handoff_number == handoff_number;
        });
        if (!held) {
            envelopes_.push_back(QueuedEnvelope{++next_id_,
                                                from,
                                                to,
                                                std::string(report_id),
                                                handoff_number,
                                                std::string(kind),
                                                {sealed.begin(), sealed.end()},
                                                now()});
        }
        return !held;
    }
    Result<std::vector<QueuedEnvelope>> queued_for(const Id& device) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("queued_for")) {
            return std::unexpected(*e);
        }
        std::vector<QueuedEnvelope> found;
        std::ranges::copy_if(envelopes_, std::back_inserter(found),
                             [&](const QueuedEnvelope& e) { return e.to == device; });
        return found;
    }
    Result<std::vector<QueuedEnvelope>> queued_page(const Id& device, std::int64_t after,
                                                    EnvelopePage page) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("queued_page")) {
            return std::unexpected(*e);
        }
        std::vector<QueuedEnvelope> found;
        std::uint64_t bytes = 0;
        // Envelopes stand in id order, because every insert appends with the next id; so the last
        // id of one page works as `after` for the next.
        for (const auto& e : envelopes_) {
            if (e.to != device || e.id <= after) {
                continue;
            }
            const auto cost = cost_of(e);
            // The first match is taken whatever the limits, so a page is empty only when nothing
            // is left, and an oversized envelope cannot stall paging. With a limit of 100 bytes
            // and costs of 60, 30 and 20, the page takes two (90) and stops before 110.
            if (!found.empty() && (found.size() == page.envelopes || bytes + cost > page.bytes)) {
                break;
            }
            bytes += cost;
            found.push_back(e);
        }
        return found;
    }
    Result<std::vector<QueuedHolding>> queued_by_sender() override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("queued_by_sender")) {
            return std::unexpected(*e);
        }
        std::vector<QueuedHolding> holdings;
        for (const auto& e : envelopes_) {
            auto found = std::ranges::find_if(
                holdings, [&](const QueuedHolding& h) { return h.from == e.from && h.to == e.to; });
            if (found == holdings.end()) {
                found = holdings.insert(holdings.end(), QueuedHolding{.from = e.from, .to = e.to});
            }
            found->bytes += cost_of(e);
        }
        return holdings;
    }
    Result<void> drop_envelope(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("drop_envelope")) {
            return std::unexpected(*e);
        }
        std::erase_if(envelopes_, [&](const QueuedEnvelope& e) { return e.id == id; });
        return {};
    }
    Result<std::optional<TakeHeld>> hold_audio(const Id& from, const Id& to, const TakeKey& take,
                                               std::uint64_t bytes,
                                               const TakePlacement& placement) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("hold_audio")) {
            return std::unexpected(*e);
        }
        // A take is looked up by recipient and key, without the sender, so that a key already used
        // by another sender is noticed.
        auto found = std::ranges::find_if(
            audio_, [&](const HeldAudio& h) { return h.to == to && h.take == take; });
        std::optional<std::int64_t> replaced;
        if (found != audio_.end()) {
            if (found->from != from) {
                // Success with no value: another sender holds this key for the recipient, so its
                // row stays and no id is used up.
                return std::nullopt;
            }
            replaced = found->id;
        }
        const auto id = ++next_id_;
        // The placement runs before any row changes: if it fails, the old take is still held and
        // only the id is spent. It also runs with the mutex held, so it must not call this store.
        if (auto placed = placement.place(id); !placed) {
            return std::unexpected(placed.error());
        }
        if (replaced) {
            std::erase_if(audio_, [&](const HeldAudio& h) { return h.id == *replaced; });
        }
        // The new row gets a fresh id and time, and the replaced id goes to the caller so that the
        // bytes under it can be deleted. Sending take 4 again might store it as 7 and answer id 7,
        // replaced 4.
        audio_.push_back(HeldAudio{id, from, to, take, bytes, now()});
        return TakeHeld{.id = id, .replaced = replaced};
    }
    Result<std::optional<HeldAudio>> held_audio(const Id& to, const TakeKey& take) override {
        // The hook is taken out under the lock and run after it is released, so it may call this
        // store, for example to drop the take just read. The caller still gets the row as it was.
        std::function<void()> then;
        Result<std::optional<HeldAudio>> result;
        {
            std::lock_guard lock(mutex_);
            if (auto e = begin("held_audio")) {
                return std::unexpected(*e);
            }
            auto found = std::ranges::find_if(
                audio_, [&](const HeldAudio& h) { return h.to == to && h.take == take; });
            result = found == audio_.end() ? std::nullopt : std::optional(*found);
            // Swapping with an empty function is what makes the hook run once; a lookup stopped by
            // a prepared failure leaves it in place for the next.
            std::swap(then, after_held_audio_);
        }
        if (then) {
            then();
        }
        return result;
    }
    Result<std::vector<ListedTake>> audio_between(const Id& a, const Id& b, std::int64_t after,
                                                  std::size_t most) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("audio_between")) {
            return std::unexpected(*e);
        }
        std::vector<ListedTake> found;
        for (const auto& h : audio_) {
            // Both directions count, and the page starts past `after`. With ids 2, 5 and 9 between
            // the two, `after` 2 and `most` 1 give 5; a `most` of 0 gives nothing.
            if (found.size() < most && h.id > after &&
                ((h.from == a && h.to == b) || (h.from == b && h.to == a))) {
                found.push_back(ListedTake{.id = h.id, .take = h.take});
            }
        }
        return found;
    }
    Result<void> drop_audio(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("drop_audio")) {
            return std::unexpected(*e);
        }
        // Checked after begin(), so the attempt is noted, and for this one id only: other drops go
        // through. The setting stays, so trying again fails as well.
        if (fail_drop_of_ && *fail_drop_of_ == id) {
            return std::unexpected(domain::StoreError::unavailable("the disk is full"));
        }
        std::erase_if(audio_, [&](const HeldAudio& h) { return h.id == id; });
        return {};
    }
    Result<bool> drop_audio_queued_before(std::int64_t id,
                                          std::chrono::system_clock::time_point cutoff) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("drop_audio_queued_before")) {
            return std::unexpected(*e);
        }
        if (fail_drop_of_ && *fail_drop_of_ == id) {
            return std::unexpected(domain::StoreError::unavailable("the disk is full"));
        }
        // The time is tested again at the drop, strictly: a row sent again since it was listed, or
        // queued exactly at the cutoff, stays and the answer is false.
        return std::erase_if(audio_, [&](const HeldAudio& h) {
                   return h.id == id && h.queued_at < cutoff;
               }) > 0;
    }
    Result<std::vector<HeldLength>> held_lengths() override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("held_lengths")) {
            return std::unexpected(*e);
        }
        std::vector<HeldLength> lengths;
        for (const auto& h : audio_) {
            lengths.push_back(HeldLength{.id = h.id, .bytes = h.bytes});
        }
        return lengths;
    }
    Result<std::vector<SenderHolding>> held_by_sender() override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("held_by_sender")) {
            return std::unexpected(*e);
        }
        std::vector<SenderHolding> holdings;
        for (const auto& h : audio_) {
            auto found = std::ranges::find(holdings, h.from, &SenderHolding::sender);
            if (found == holdings.end()) {
                found = holdings.insert(holdings.end(), SenderHolding{.sender = h.from});
            }
            // Both sums stop at the largest value instead of wrapping, so a huge take cannot make
            // a holding look small. If the keys cost 40, a take of max - 10 bytes counts as max,
            // since it exceeds max - 40, and whatever is added after that leaves the total at max.
            const auto kept =
                h.bytes > std::numeric_limits<std::uint64_t>::max() - take_keys_cost(h.take)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : h.bytes + take_keys_cost(h.take);
            found->bytes = kept > std::numeric_limits<std::uint64_t>::max() - found->bytes
                               ? std::numeric_limits<std::uint64_t>::max()
                               : found->bytes + kept;
        }
        return holdings;
    }
    Result<std::vector<HeldAudio>> audio_older_than(
        std::chrono::system_clock::time_point cutoff) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("audio_older_than")) {
            return std::unexpected(*e);
        }
        audio_cutoffs_.push_back(cutoff);
        std::vector<HeldAudio> found;
        std::ranges::copy_if(audio_, std::back_inserter(found),
                             [&](const HeldAudio& h) { return h.queued_at < cutoff; });
        // As if the sender had left the take again right after it was listed.
        for (auto& h : audio_) {
            // The rows were copied before this, so the caller holds the old time while the table
            // has the new one. A following drop_audio_queued_before() with the same cutoff then
            // keeps the take, as long as the current second is not before that cutoff. The id
            // stays set for later listings.
            if (resent_after_listing_ && h.id == *resent_after_listing_) {
                h.queued_at = now();
            }
        }
        return found;
    }
    Result<std::uint64_t> drop_envelopes_older_than(
        std::chrono::system_clock::time_point cutoff) override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("drop_envelopes_older_than")) {
            return std::unexpected(*e);
        }
        envelope_cutoffs_.push_back(cutoff);
        return static_cast<std::uint64_t>(std::erase_if(
            envelopes_, [&](const QueuedEnvelope& e) { return e.queued_at < cutoff; }));
    }
    Result<RelayTotals> envelope_count() override {
        std::lock_guard lock(mutex_);
        if (auto e = begin("envelope_count")) {
            return std::unexpected(*e);
        }
        // The total is audio alone, without the key costs that held_by_sender() adds.
        std::uint64_t bytes = 0;
        for (const auto& h : audio_) {
            bytes += h.bytes;
        }
        return RelayTotals{.envelopes = envelopes_.size(), .audio_bytes = bytes};
    }

    // Test controls and views.
    void fail(std::string op, domain::StoreError error) {
        std::lock_guard lock(mutex_);
        // `op` is the method's own name, such as "pair"; the failure repeats for every call of
        // that method until another replaces it. A name that no method passes to begin() has no
        // effect.
        failures_[std::move(op)] = std::move(error);
    }
    // Runs `then` once, after the next lookup of a held take has read its row.
    void after_held_audio(std::function<void()> then) {
        std::lock_guard lock(mutex_);
        after_held_audio_ = std::move(then);
    }
    void resend_after_listing(std::int64_t id) {
        std::lock_guard lock(mutex_);
        resent_after_listing_ = id;
    }
    void fail_drop_of(std::int64_t id) {
        std::lock_guard lock(mutex_);
        fail_drop_of_ = id;
    }
    // Adds a row with fixed report, number and kind, without the duplicate check of
    // queue_envelope(), so several can stand side by side. It goes around begin() and leaves no
    // entry in calls().
    std::int64_t put_envelope(Id from, Id to, std::chrono::sys_seconds queued_at) {
        std::lock_guard lock(mutex_);
        envelopes_.push_back(QueuedEnvelope{
            ++next_id_, std::move(from), std::move(to), "report", 0, "kind", {}, queued_at});
        return envelopes_.back().id;
    }
    std::int64_t put_audio(Id from, Id to, std::uint64_t bytes,
                           std::chrono::sys_seconds queued_at) {
        std::lock_guard lock(mutex_);
        const auto id = ++next_id_;
        audio_.push_back(
            HeldAudio{id, std::move(from), std::move(to), key_of(id), bytes, queued_at});
        return id;
    }
    // A take that keeps `kept` in the relay's room, its keys and row included (its audio is the
    // rest, none when its keys alone cost more).
    std::int64_t put_audio_keeping(Id from, Id to, std::uint64_t kept,
                                   std::chrono::sys_seconds queued_at) {
        std::lock_guard lock(mutex_);
        const auto id = ++next_id_;
        // The inverse of the sum in held_by_sender(): if the keys cost 40, a `kept` of 100 stores
        // 60 bytes of audio and counts as 100 again; a `kept` of 30 stores none and counts as 40.
        const auto keys = take_keys_cost(key_of(id));
        audio_.push_back(HeldAudio{id, std::move(from), std::move(to), key_of(id),
                                   kept > keys ? kept - keys : 0, queued_at});
        return id;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<QueuedEnvelope> envelopes() const {
        std::lock_guard lock(mutex_);
        return envelopes_;
    }
    std::vector<HeldAudio> audio() const {
        std::lock_guard lock(mutex_);
        return audio_;
    }
    std::vector<std::chrono::system_clock::time_point> envelope_cutoffs() const {
        std::lock_guard lock(mutex_);
        return envelope_cutoffs_;
    }
    std::vector<std::chrono::system_clock::time_point> audio_cutoffs() const {
        std::lock_guard lock(mutex_);
        return audio_cutoffs_;
    }

  private:
    static TakeKey key_of(std::int64_t id) {
        return TakeKey{"report", "take-" + std::to_string(id), "digest"};
    }
    static std::uint64_t cost_of(const QueuedEnvelope& e) {
        return envelope_cost(e.report_id.size(), e.kind.size(), e.sealed.size());
    }
    // Call with the mutex held and before touching a table. A failing call is noted too, so
    // calls() shows what was attempted.
    std::optional<domain::StoreError> begin(std::string op) {
        auto found = failures_.find(op);
        calls_.push_back(std::move(op));
        return found == failures_.end() ? std::nullopt : std::optional(found->second);
    }
    // Whole seconds, rounded down, so rows made within one second have equal times, and a cutoff
    // later in that same second counts them all as older.
    std::chrono::sys_seconds now() const {
        return std::chrono::floor<std::chrono::seconds>(clock_->now());
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const Clock> clock_;
    std::map<domain::DevicePair, std::chrono::sys_seconds> pairs_;
    std::vector<QueuedEnvelope> envelopes_;
    std::vector<HeldAudio> audio_;
    std::map<std::string, domain::StoreError> failures_;
    std::optional<std::int64_t> fail_drop_of_;
    std::optional<std::int64_t> resent_after_listing_;
    std::function<void()> after_held_audio_;
    std::vector<std::string> calls_;
    std::vector<std::chrono::system_clock::time_point> envelope_cutoffs_;
    std::vector<std::chrono::system_clock::time_point> audio_cutoffs_;
    // One counter serves envelopes and takes, so an id is never in both tables: envelope 1 may be
    // followed by take 2.
    std::int64_t next_id_ = 0;
};

// Held audio in memory, one byte string per take, with uploads kept apart until committed.
class FakeRelayBlobs final : public RelayAudioBlobs {
  public:
    Result<void> write(std::int64_t id, std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        // Appends to what the take already has and creates it when missing, so writing 3 bytes
        // twice gives a take of 6.
        auto& file = files_[id];
        file.insert(file.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<std::vector<std::uint8_t>> read(std::int64_t id, std::uint64_t offset,
                                           std::size_t len) override {
        std::lock_guard lock(mutex_);
        auto found = files_.find(id);
        // An unknown take and an offset at or past the end both read as empty, not as errors. The
        // check also keeps the subtraction below from wrapping: asking a take of 10 bytes for 5 at
        // offset 8 gives 2.
        if (found == files_.end() || offset >= found->second.size()) {
            return std::vector<std::uint8_t>{};
        }
        const auto from = found->second.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto count = std::min<std::size_t>(len, found->second.size() - offset);
        return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(count));
    }
    Result<void> delete_blob(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        files_.erase(id);
        // Noted even when the id had no file, so the list shows the requests.
        deleted_.push_back(id);
        return {};
    }
    Result<std::uint64_t> size(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        auto found = files_.find(id);
        return found == files_.end() ? 0 : found->second.size();
    }
    Result<std::string> start_upload() override {
        std::lock_guard lock(mutex_);
        auto name = "upload-" + std::to_string(++uploads_made_);
        // Creates the empty entry that the later upload calls look for; without it the first
        // append would be refused. An upload with no bytes can be committed, as an empty take.
        uploads_[name];
        return name;
    }
    Result<void> append_upload(const std::string& upload,
                               std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        auto found = uploads_.find(upload);
        if (found == uploads_.end()) {
            return std::unexpected(domain::StoreError::unavailable("no such upload"));
        }
        found->second.insert(found->second.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> flush_upload(const std::string& upload) override {
        std::lock_guard lock(mutex_);
        if (!uploads_.contains(upload)) {
            return std::unexpected(domain::StoreError::unavailable("no such upload"));
        }
        return {};
    }
    Result<void> commit_upload(const std::string& upload, std::int64_t id) override {
        std::lock_guard lock(mutex_);
        auto found = uploads_.find(upload);
        if (found == uploads_.end()) {
            return std::unexpected(domain::StoreError::unavailable("no such upload"));
        }
        // Replaces bytes the id already has, unlike write(). Moving the bytes and erasing the
        // entry ends the upload, so committing the same name again fails.
        files_[id] = std::move(found->second);
        uploads_.erase(found);
        return {};
    }
    void discard_upload(const std::string& upload) override {
        std::lock_guard lock(mutex_);
        // An unknown or already committed name is ignored, so cleanup can call this whether or not
        // the commit went through.
        uploads_.erase(upload);
    }
    Result<std::unique_ptr<TakeFile>> open_take(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        auto found = files_.find(id);
        if (found == files_.end()) {
            // A missing take is a null pointer inside a successful result, so callers check both.
            return nullptr;
        }
        // The copy owns its bytes and shares the counter, so deleting the take, or destroying this
        // object, leaves an open one readable.
        return std::make_unique<Copy>(found->second, open_);
    }
    Result<std::vector<std::int64_t>> take_ids() override {
        std::lock_guard lock(mutex_);
        std::vector<std::int64_t> ids;
        for (const auto& [id, bytes] : files_) {
            ids.push_back(id);
        }
        return ids;
    }

    std::map<std::int64_t, std::vector<std::uint8_t>> files() const {
        std::lock_guard lock(mutex_);
        return files_;
    }
    // Takes opened for reading and not closed yet.
    int open_takes() const { return *open_; }
    std::size_t open_uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_.size();
    }
    std::vector<std::int64_t> deleted() const {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

  private:
    // A take as it was when opened, as an open file keeps it.
    class Copy final : public TakeFile {
      public:
        Copy(std::vector<std::uint8_t> bytes, std::shared_ptr<std::atomic<int>> open)
            : bytes_(std::move(bytes)), open_(std::move(open)) {
            ++*open_;
        }
        // A copy would lower the open count on destruction without having raised it.
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;
        ~Copy() override { --*open_; }
        std::uint64_t size() const override { return bytes_.size(); }
        std::expected<std::size_t, domain::StoreError> read(std::span<std::uint8_t> into) override {
            // Reads go on from where the last one ended, and 0 marks the end. A take of 5 bytes
            // read through a buffer of 3 gives 3, 2, then 0; an empty buffer gives 0 as well.
            const auto count = std::min(into.size(), bytes_.size() - offset_);
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, into.begin());
            offset_ += count;
            return count;
        }

      private:
        std::vector<std::uint8_t> bytes_;
        std::shared_ptr<std::atomic<int>> open_;
        std::size_t offset_ = 0;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
    std::map<std::int64_t, std::vector<std::uint8_t>> files_;
    std::map<std::string, std::vector<std::uint8_t>> uploads_;
    std::vector<std::int64_t> deleted_;
    int uploads_made_ = 0;
};

}  // namespace velmarin::app::testing

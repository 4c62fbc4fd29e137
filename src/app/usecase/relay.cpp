#include "app/usecase/relay.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace velmarin::app {

RelayUseCase::RelayUseCase(std::shared_ptr<RelayStore> store,
                           std::shared_ptr<RelayAudioBlobs> blobs,
                           std::shared_ptr<const Clock> clock, RelayRoom::Now steady,
                           EnvelopeRoom::Bounds envelopes)
    : store_(std::move(store)),
      blobs_(std::move(blobs)),
      clock_(std::move(clock)),
      room_(std::make_shared<RelayRoom>(store_, steady)),
      envelopes_(std::make_shared<EnvelopeRoom>(store_, envelopes, std::move(steady))) {}

std::expected<void, RelayError> RelayUseCase::check_route(const domain::DeviceId& caller,
                                                          const domain::DeviceId& named) const {
    // Decided before the store is asked, so it holds even while the store is down.
    if (caller == named) {
        return std::unexpected(RelayRefusal::ToItself);
    }
    auto paired = store_->are_paired(caller, named);
    if (!paired) {
        return std::unexpected(std::move(paired.error()));
    }
    if (!*paired) {
        return std::unexpected(RelayRefusal::NotPaired);
    }
    return {};
}

std::expected<TakeReservation, RelayError> RelayUseCase::admit_take(const domain::DeviceId& sender,
                                                                    std::uint64_t size,
                                                                    const TakeKey& key) const {
    return room_->admit(sender, size, key);
}

std::expected<bool, RelayError> RelayUseCase::queue_envelope(
    const domain::DeviceId& from, const domain::DeviceId& to, std::string_view report_id,
    std::uint32_t handoff_number, std::string_view kind,
    std::span<const std::uint8_t> sealed) const {
    return envelopes_->queue(from, to, report_id, handoff_number, kind, sealed);
}

namespace {

// The steps of keeping a take, where a test stops the process to see what a crash leaves.
enum class KeepStep { UploadWritten = 1, RowWritten, FilePlaced, RowKept };

void reached([[maybe_unused]] KeepStep step) {
#ifdef VELMARIN_TEST_HOOKS
    static const long stop_at = [] {
        const char* at = std::getenv("VELMARIN_TEST_KILL_AT_KEEP_STEP");
        return at != nullptr ? std::strtol(at, nullptr, 10) : 0L;
    }();
    if (stop_at == static_cast<long>(step)) {
        ::raise(SIGKILL);
    }
#endif
}

}  // namespace

std::expected<bool, domain::StoreError> RelayUseCase::keep_take(const domain::DeviceId& from,
                                                                const domain::DeviceId& to,
                                                                const TakeKey& key,
                                                                std::uint64_t bytes,
                                                                const std::string& upload) const {
    // Flushed before the database is held: a large take takes a while to reach the disk, and
    // every other store step would wait for it.
    if (auto flushed = blobs_->flush_upload(upload); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }
    reached(KeepStep::UploadWritten);
    // The row and the file become the take together: the file is put in place under the new
    // row's id before the row is committed, and the earlier take's file goes only after.
    auto held = store_->hold_audio(
        from, to, key, bytes,
        TakePlacement{
            .place = [&](std::int64_t id) -> std::expected<void, domain::StoreError> {
                reached(KeepStep::RowWritten);
                auto placed = blobs_->commit_upload(upload, id);
                if (placed) {
                    reached(KeepStep::FilePlaced);
                }
                return placed;
            },
            .withdraw = [&](std::int64_t id) { (void)blobs_->delete_blob(id); },
        });
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }
    if (!*held) {
        return false;
    }
    reached(KeepStep::RowKept);
    if (const auto replaced = (*held)->replaced) {
        // Left for the start-up check when it cannot go now.
        (void)blobs_->delete_blob(*replaced);
    }
    return true;
}

std::expected<std::optional<RelayUseCase::OpenedTake>, domain::StoreError> RelayUseCase::open_take(
    const domain::DeviceId& from, const domain::DeviceId& to, const TakeKey& key) const {
    // A take sent again between the row's lookup and the file's opening has a new row, and the
    // file the first lookup named is gone: the row is looked up again, once.
    for (int lookup = 0; lookup < 2; ++lookup) {
        auto held = store_->held_audio(to, key);
        if (!held) {
            return std::unexpected(std::move(held.error()));
        }
        // Only a take left for the caller, by the workstation it names.
        if (!*held || (*held)->from != from) {
            return std::nullopt;
        }
        auto file = blobs_->open_take((*held)->id);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        if (!*file) {
            continue;
        }
        // An empty take, or a file other than the length its row recorded, is not one to serve.
        if ((*held)->bytes == 0 || (*file)->size() != (*held)->bytes) {
            return std::nullopt;
        }
        return OpenedTake{.row = std::move(**held), .file = std::move(*file)};
    }
    return std::nullopt;
}

std::expected<SweepResult, RelayUseCase::SweepFailure> RelayUseCase::sweep() const {
    const auto now = clock_->now();
    SweepResult result;
    auto envelopes = store_->drop_envelopes_older_than(now - kEnvelopeAge);
    if (!envelopes) {
        return std::unexpected(SweepFailure{std::move(envelopes.error()), {}});
    }
    result.envelopes = *envelopes;
    const auto take_cutoff = now - kTakeAge;
    auto old_takes = store_->audio_older_than(take_cutoff);
    if (!old_takes) {
        return std::unexpected(SweepFailure{std::move(old_takes.error()), {}});
    }
    for (const auto& take : *old_takes) {
        // A take sent again since it was listed keeps its row, and so its file.
        auto dropped = store_->drop_audio_queued_before(take.id, take_cutoff);
        if (!dropped) {
            return std::unexpected(
                SweepFailure{std::move(dropped.error()), std::move(result.takes)});
        }
        if (*dropped) {
            result.takes.push_back(take.id);
        }
    }
    return result;
}

std::expected<void, domain::StoreError> RelayUseCase::unpair(const domain::DeviceId& a,
                                                             const domain::DeviceId& b) const {
    auto takes = store_->unpair(a, b);
    if (!takes) {
        return std::unexpected(std::move(takes.error()));
    }
    // The rows are gone, so nobody can ask for these files any more; one that cannot be removed
    // now is only wasted space.
    for (auto id : *takes) {
        (void)blobs_->delete_blob(id);
    }
    return {};
}

std::expected<HeldAudioCheck, domain::StoreError> RelayUseCase::check_held_audio() const {
    auto rows = store_->held_lengths();
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    auto files = blobs_->take_ids();
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    std::ranges::sort(*files);
    HeldAudioCheck check;
    std::vector<std::int64_t> row_ids;
    for (const auto& row : *rows) {
        row_ids.push_back(row.id);
        if (!std::ranges::binary_search(*files, row.id)) {
            check.forgotten.push_back(row.id);
            continue;
        }
        auto size = blobs_->size(row.id);
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        if (*size < row.bytes) {
            check.cut_short.push_back(row.id);
        }
    }
    std::ranges::sort(row_ids);
    std::ranges::set_difference(*files, row_ids, std::back_inserter(check.removed));
    // Each row goes before its file: a stop in between leaves a file that no row names, which
    // the next start removes.
    for (const auto& ids : {check.forgotten, check.cut_short}) {
        for (auto id : ids) {
            if (auto dropped = store_->drop_audio(id); !dropped) {
                return std::unexpected(std::move(dropped.error()));
            }
        }
    }
    for (const auto& ids : {check.cut_short, check.removed}) {
        for (auto id : ids) {
            if (auto deleted = blobs_->delete_blob(id); !deleted) {
                return std::unexpected(std::move(deleted.error()));
            }
        }
    }
    return check;
}

}  // namespace velmarin::app

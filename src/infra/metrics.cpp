/*
 * Counts what happens to jobs, per priority, and renders the totals as Prometheus text. The
 * recording calls update atomics, apart from rejection reasons, which sit in a list per priority
 * behind a lock. Durations are summed in whole milliseconds and become seconds only when rendered.
 * Card figures are not recorded here: render_metrics asks the attached lane source for them each
 * time.
 */
#include "infra/metrics.hpp"

#include <algorithm>
#include <charconv>

#include "app/sync/panic_counter.hpp"
#include "domain/cards.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kLock = "the rejection counters";

// Whole milliseconds, truncated; a duration is never negative here.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
    // Truncation happens for each duration before it is summed: 1,999,999 ns adds 1, and a wait
    // shorter than a millisecond adds nothing.
    return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1'000'000);
}

void add_ms(std::atomic<std::uint64_t>& sum, std::chrono::nanoseconds duration) {
    // Relaxed order is enough because each sum stands alone and no other data is published through
    // it.
    sum.fetch_add(whole_ms(duration), std::memory_order_relaxed);
}

// The shortest decimal that reads back as the same value, never with an exponent: 0 is "0",
// 1500 ms is "1.5".
std::string seconds_text(std::uint64_t ms) {
    std::array<char, 64> buffer{};
    const double seconds = static_cast<double>(ms) / 1000.0;
    // 64 characters hold every whole-millisecond count a 64-bit counter can reach.
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                   std::chars_format::fixed)
                         .ptr;
    return std::string(buffer.data(), end);
}

void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The labels arrive already in name="value" form, joined by commas, and go between the braces as
// they are.
void row(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += value;
    out += '\n';
}

std::string priority_label(app::JobPriority priority) {
    return "priority=\"" + std::string(app::to_string(priority)) + "\"";
}

}  // namespace

Metrics::PerPriority& Metrics::of(app::JobPriority priority) {
    return priorities_[app::priority_index(priority)];
}

void Metrics::admitted(app::JobPriority priority, std::chrono::nanoseconds waited) {
    auto& p = of(priority);
    p.admitted.fetch_add(1, std::memory_order_relaxed);
    add_ms(p.wait_ms, waited);
}

void Metrics::rejected(app::JobPriority priority, std::string_view reason) {
    auto reasons = app::lock_or_recover(of(priority).reasons, kLock);
    // A linear search that compares the text without copying it. A new reason is copied into the
    // list, since the view may not outlive the call, and goes at the end, so rows are rendered in
    // the order in which reasons first appeared.
    const auto counted =
        std::ranges::find_if(*reasons, [&](const auto& entry) { return entry.first == reason; });
    if (counted == reasons->end()) {
        reasons->emplace_back(std::string(reason), 1);
    } else {
        ++counted->second;
    }
}

void Metrics::finished(app::JobPriority priority, std::chrono::nanoseconds audio,
                       std::chrono::nanoseconds decode) {
    auto& p = of(priority);
    p.finished.fetch_add(1, std::memory_order_relaxed);
    add_ms(p.audio_ms, audio);
    add_ms(p.decode_ms, decode);
}

// Counted together with rejected: both feed the same list, so a reason given to either adds to one
// row.
void Metrics::refused(app::JobPriority priority, std::string_view reason) {
    rejected(priority, reason);
}

void Metrics::queue_depth(app::JobPriority priority, std::uint64_t depth) {
    auto& p = of(priority);
    p.depth.store(depth, std::memory_order_relaxed);
    auto peak = p.peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into the local variable, and the comparison runs
    // again. With a depth of 5 and a peak read as 3, another thread storing 7 makes the exchange
    // fail, and the loop ends because 5 is not above 7. The peak therefore never goes down.
    while (depth > peak && !p.peak.compare_exchange_weak(peak, depth, std::memory_order_relaxed)) {
    }
}

void Metrics::set_accelerated(std::optional<bool> accelerated) {
    // Three states in one atomic: 1 for yes, 0 for no and -1 for not known, in which case
    // render_metrics leaves the metric out.
    accelerated_.store(accelerated ? (*accelerated ? 1 : 0) : -1);
}

void Metrics::attach_lane_source(std::weak_ptr<app::LaneControl> source) {
    // The first source attached stays; later calls change nothing. source_ is written before the
    // flag is set with release order, so a renderer that sees the flag with acquire order can read
    // source_ without a lock.
    std::call_once(source_once_, [&] {
        source_ = std::move(source);
        source_set_.store(true, std::memory_order_release);
    });
}

// The result is not a snapshot of one instant: each counter is loaded separately while jobs go on,
// so a job may already show in one row and not yet in another.
std::string Metrics::render_metrics() const {
    std::string out;
    header(out, "velmarin_panics_total", "Tasks that panicked since this process started.",
           "counter");
    out += "velmarin_panics_total " + std::to_string(app::panic_count()) + "\n";

    if (const int accelerated = accelerated_.load(); accelerated >= 0) {
        header(out, "velmarin_compute_accelerated",
               "Whether decoding runs on anything but the processor.", "gauge");
        out += "velmarin_compute_accelerated " + std::to_string(accelerated) + "\n";
    }

    using Field = std::atomic<std::uint64_t> PerPriority::*;
    // field is a pointer to a member, so this one function can render any of the atomics in
    // PerPriority. Each priority gets a row even at 0. seconds is set for the sums kept in
    // milliseconds.
    const auto priority_rows = [&](std::string_view name, std::string_view help,
                                   std::string_view type, Field field, bool seconds) {
        header(out, name, help, type);
        for (const auto p : app::kJobPriorities) {
            const auto value =
                (priorities_[app::priority_index(p)].*field).load(std::memory_order_relaxed);
            row(out, name, priority_label(p),
                seconds ? seconds_text(value) : std::to_string(value));
        }
    };
    priority_rows("velmarin_jobs_admitted_total", "Jobs that were given a lane.", "counter",
                  &PerPriority::admitted, false);
    priority_rows("velmarin_jobs_finished_total", "Jobs that produced a transcript.", "counter",
                  &PerPriority::finished, false);
    priority_rows("velmarin_wait_seconds_total", "Time jobs spent queued before decoding.",
                  "counter", &PerPriority::wait_ms, true);
    priority_rows("velmarin_decode_seconds_total", "Time spent decoding.", "counter",
                  &PerPriority::decode_ms, true);
    priority_rows("velmarin_audio_seconds_total", "Audio decoded.", "counter",
                  &PerPriority::audio_ms, true);
    priority_rows("velmarin_queue_depth", "Jobs waiting right now.", "gauge", &PerPriority::depth,
                  false);
    priority_rows("velmarin_queue_depth_peak", "The deepest this queue has been.", "gauge",
                  &PerPriority::peak, false);

    if (source_set_.load(std::memory_order_acquire)) {
        // The weak pointer does not keep the lane source alive between renders; the shared one
        // holds it for this block. Once the source is gone, both card metrics are left out.
        if (const auto source = source_.lock()) {
            // Taken once, so that both card metrics describe the same reading.
            const auto load = source->load();
            header(out, "velmarin_card_lanes", "Decodes this card may run at once.", "gauge");
            // Two passes over the cards, because the text format wants all the rows of a metric
            // together under its header.
            for (const auto& group : load.cards) {
                // A card that is switched off shows 0 lanes whatever its group holds, while the
                // running count below is shown as it is, so decodes still running there stay
                // visible.
                row(out, "velmarin_card_lanes", "card=\"" + domain::to_string(group.target) + "\"",
                    std::to_string(group.on ? group.lanes : 0));
            }
            header(out, "velmarin_card_running", "Decodes on this card right now.", "gauge");
            for (const auto& group : load.cards) {
                row(out, "velmarin_card_running",
                    "card=\"" + domain::to_string(group.target) + "\"",
                    std::to_string(group.running));
            }
        }
    }

    header(out, "velmarin_jobs_rejected_total", "Jobs refused or failed, by reason.", "counter");
    for (const auto p : app::kJobPriorities) {
        // Each priority has its own lock, held only while its rows are written, so a rejection at
        // another priority does not wait for this one. A priority without rejections gets no row.
        auto reasons = app::lock_or_recover(priorities_[app::priority_index(p)].reasons, kLock);
        for (const auto& [reason, count] : *reasons) {
            row(out, "velmarin_jobs_rejected_total",
                priority_label(p) + ",reason=\"" + reason + "\"", std::to_string(count));
        }
    }
    return out;
}

}  // namespace velmarin::infra

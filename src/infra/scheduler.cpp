#include "infra/scheduler.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kLock = "the scheduler";
constexpr std::string_view kLogTarget = "velmarin_infra::scheduler";

std::string_view reason_of(const domain::AdmissionError& error) {
    switch (error.kind) {
        case domain::AdmissionError::Kind::QueueFull:
            return "queue_full";
        case domain::AdmissionError::Kind::TooLate:
            return "too_late";
        case domain::AdmissionError::Kind::Cancelled:
            return "cancelled";
        case domain::AdmissionError::Kind::Draining:
            return "draining";
    }
    return "cancelled";
}

// Takes a waiter's entry out of its queue if it is still there when its frame unwinds.
struct LeaveQueue {
    SchedulerState& state;
    Waiter& waiter;
    ~LeaveQueue() {
        if (waiter.outcome == Waiter::Outcome::Waiting) {
            withdraw(state, waiter.priority, waiter.ticket);
        }
    }
};

}  // namespace

// Wakes a waiting job whose caller gave up. It takes the lock so that the wake-up cannot fall
// between the waiter's check of its token and its wait.
struct WakeOnStop {
    Scheduler* scheduler;
    Waiter* waiter;
    void operator()() const noexcept {
        auto state = app::lock_or_recover(scheduler->state_, kLock);
        waiter->wake.notify_one();
    }
};

std::shared_ptr<Scheduler> Scheduler::make(SchedulerConfig config,
                                           std::shared_ptr<app::SchedulerMetrics> metrics) {
    if (config.fairness_period == 0) {
        throw std::invalid_argument("the scheduler's fairness period must be at least 1");
    }
    return std::make_shared<Scheduler>(Key{}, std::move(config), std::move(metrics));
}

Scheduler::Scheduler(Key, SchedulerConfig config, std::shared_ptr<app::SchedulerMetrics> metrics)
    : config_(std::move(config)), metrics_(std::move(metrics)) {
    auto state = app::lock_or_recover(state_, kLock);
    state->groups = initial_groups(config_.lane_groups);
}

std::expected<app::Permit, domain::AdmissionError> Scheduler::admit(app::AdmissionRequest request) {
    const auto start = std::chrono::steady_clock::now();
    // The job waits, is counted and is reported at the priority it is scheduled at.
    const auto priority = app::scheduled_priority(request.priority, request.audio);
    if (draining_.load()) {
        return std::unexpected(refuse(priority, domain::AdmissionError::draining()));
    }
    if (request.cancel.stop_requested()) {
        return std::unexpected(refuse(priority, domain::AdmissionError::cancelled()));
    }

    Waiter waiter;
    waiter.priority = priority;
    waiter.token_until = std::move(request.token_until);
    // Only a preview longer than a preview waits at another priority than it asked.
    waiter.preview = priority != request.priority;
    // Registered before the lock is taken: a stop that is already requested runs the callback
    // here, and the callback takes the lock itself.
    std::optional<std::stop_callback<WakeOnStop>> on_stop;
    if (request.cancel.stop_possible()) {
        on_stop.emplace(request.cancel, WakeOnStop{this, &waiter});
    }
    TurnResult result;
    std::optional<app::Permit> permit;
    try {
        result = take_turn(waiter, request.party, request.cancel);
        if (result.turn == Turn::Granted) {
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start);
            // The permit keeps the scheduler alive until it gives its lane back; its party stays
            // known to the scheduler as long.
            permit.emplace(waiter.target, waited, priority,
                           [self = shared_from_this(), priority, target = waiter.target,
                            party = waiter.party, preview = waiter.preview]() noexcept {
                               self->release(priority, target, party, preview);
                           });
        }
    } catch (...) {
        // A lane granted to a call that fails before its permit exists would be lost.
        if (waiter.outcome == Waiter::Outcome::Granted && !permit) {
            release(priority, waiter.target, waiter.party, waiter.preview);
        }
        throw;
    }
    on_stop.reset();

    switch (result.turn) {
        case Turn::Granted:
            metrics_->admitted(priority, permit->waited());
            domain::log::debug(kLogTarget, "lane granted",
                               {{"priority", std::string(app::to_string(priority))},
                                {"waited", domain::duration_debug(permit->waited())}});
            return std::move(*permit);
        case Turn::Refused:
            return std::unexpected(refuse(priority, result.refusal));
        case Turn::Draining:
            return std::unexpected(refuse(priority, domain::AdmissionError::draining()));
        case Turn::Cancelled:
            break;
    }
    return std::unexpected(refuse(priority, domain::AdmissionError::cancelled()));
}

Scheduler::TurnResult Scheduler::take_turn(Waiter& waiter, std::string_view party,
                                           const std::stop_token& cancel) {
    const auto p = waiter.priority;
    auto state = app::lock_or_recover(state_, kLock);
    if (auto refusal = refusal_for(*state, p, party)) {
        Waiter* displaced =
            refusal->kind == domain::AdmissionError::Kind::QueueFull
                ? displace_for(*state, waiter, party, std::chrono::steady_clock::now())
                : nullptr;
        if (displaced == nullptr) {
            return {Turn::Refused, *refusal};
        }
        // A job worth less than the newcomer, or the newest of the heaviest party's, is refused
        // in its stead, as a full queue refuses.
        displaced->refusal = *refusal;
        displaced->outcome = Waiter::Outcome::Displaced;
        displaced->wake.notify_one();
    }
    waiter.ticket = tickets_.fetch_add(1);
    enqueue(*state, waiter, party, std::chrono::steady_clock::now());
    const auto& queue = state->queues[app::priority_index(p)];
    // The entry points into this frame: it must not outlive it, even when something throws.
    const LeaveQueue leave{*state, waiter};
    metrics_->queue_depth(p, queue.size());
    dispatch(*state);
    if (waiter.outcome == Waiter::Outcome::Waiting) {
        domain::log::debug(kLogTarget, "waiting for a lane",
                           {{"priority", std::string(app::to_string(p))},
                            {"queued", std::to_string(queue.size())}});
    }

    while (waiter.outcome == Waiter::Outcome::Waiting && !cancel.stop_requested()) {
        if (const auto until = state->kept_until) {
            // Nothing else may happen by then: the waiters weigh the jobs again themselves.
            if (waiter.wake.wait_until(state.lock(), *until) == std::cv_status::timeout) {
                dispatch(*state);
            }
        } else {
            waiter.wake.wait(state.lock());
        }
        wakeups_.fetch_add(1, std::memory_order_relaxed);
    }
    switch (waiter.outcome) {
        case Waiter::Outcome::Granted:
            return {Turn::Granted, {}};
        case Waiter::Outcome::Draining:
            return {Turn::Draining, {}};
        case Waiter::Outcome::Displaced:
            return {Turn::Refused, waiter.refusal};
        case Waiter::Outcome::Waiting:
            break;
    }
    // The caller gave up while waiting: its place is freed at once, and the gauge follows.
    if (withdraw(*state, p, waiter.ticket)) {
        metrics_->queue_depth(p, queue.size());
    }
    return {Turn::Cancelled, {}};
}

std::optional<domain::AdmissionError> Scheduler::refusal_for(const SchedulerState& state,
                                                             app::JobPriority priority,
                                                             std::string_view party) const {
    if (state.draining) {
        return domain::AdmissionError::draining();
    }
    const auto& queue = state.queues[app::priority_index(priority)];
    // An interactive preview is only worth decoding if it can start now.
    if (priority == app::JobPriority::Interactive) {
        const bool starts_now = has_free_lane(state) &&
                                state.running[app::priority_index(priority)] < total_lanes(state) &&
                                queue.empty() &&
                                !lane_kept_from(state, party, std::chrono::steady_clock::now());
        if (!starts_now) {
            auto pace = app::pace_hint(snapshot(state, config_.queue_capacity));
            if (pace == domain::PaceHint::KeepingUp) {
                pace = domain::PaceHint::CommittedOnly;
            }
            return domain::AdmissionError::too_late(pace);
        }
    }
    const auto capacity = config_.queue_capacity[app::priority_index(priority)];
    if (queue.size() >= capacity) {
        return domain::AdmissionError::queue_full(config_.retry_after, queue.size(), capacity);
    }
    return std::nullopt;
}

// Hands every lane that can be given right now to the job that is next for it and wakes that
// job alone. Called after each change of the state, so nothing that could run is left waiting,
// and by a waiter when a lane kept for a party present between its jobs is kept no longer.
void Scheduler::dispatch(SchedulerState& state) {
    const auto now = std::chrono::steady_clock::now();
    while (const auto pick = next_up(state, config_.fairness_period, now)) {
        Waiter* waiter = grant(state, *pick, now);
        waiter->outcome = Waiter::Outcome::Granted;
        // Under the lock: the waiter may leave and take its condition variable with it as soon
        // as the lock is free.
        waiter->wake.notify_one();
        metrics_->queue_depth(pick->priority,
                              state.queues[app::priority_index(pick->priority)].size());
    }
    // A lane newly kept, or kept until sooner: every waiter waits until then at most.
    const auto until = lane_kept_until(state, now);
    if (until && (!state.kept_until || *until < *state.kept_until)) {
        for (const auto& queue : state.queues) {
            for (const auto& entry : queue) {
                entry.waiter->wake.notify_one();
            }
        }
    }
    state.kept_until = until;
}

void Scheduler::release(app::JobPriority priority, const domain::LaneTarget& target,
                        Parties::iterator party, bool preview) noexcept {
    auto state = app::lock_or_recover(state_, kLock);
    const bool emptied =
        release_lane(*state, priority, target, party, preview, std::chrono::steady_clock::now());
    dispatch(*state);
    if (emptied && state->drained_waiters > 0) {
        target_emptied_.notify_all();
    }
}

domain::AdmissionError Scheduler::refuse(app::JobPriority priority, domain::AdmissionError error) {
    metrics_->rejected(priority, reason_of(error));
    return error;
}

app::SchedulerLoad Scheduler::load() const {
    auto state = app::lock_or_recover(state_, kLock);
    return snapshot(*state, config_.queue_capacity);
}

void Scheduler::set_lanes(std::vector<domain::LaneGroup> groups) {
    auto state = app::lock_or_recover(state_, kLock);
    replace_lanes(*state, std::move(groups));
    dispatch(*state);
    if (state->drained_waiters > 0) {
        target_emptied_.notify_all();
    }
}

void Scheduler::drained(const domain::LaneTarget& card, std::stop_token stop) {
    auto state = app::lock_or_recover(state_, kLock);
    ++state->drained_waiters;
    target_emptied_.wait(state.lock(), stop, [&] { return !target_busy(*state, card); });
    --state->drained_waiters;
}

void Scheduler::drain() {
    auto state = app::lock_or_recover(state_, kLock);
    state->draining = true;
    draining_.store(true);
    for (const auto p : app::kJobPriorities) {
        const auto& queue = state->queues[app::priority_index(p)];
        if (queue.empty()) {
            continue;
        }
        for (const auto& entry : queue) {
            entry.waiter->outcome = Waiter::Outcome::Draining;
            entry.waiter->wake.notify_one();
        }
        clear_queue(*state, p);
        metrics_->queue_depth(p, 0);
    }
}

}  // namespace velmarin::infra

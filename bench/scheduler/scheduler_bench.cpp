// What the decode scheduler itself costs per job: many callers push empty jobs through a few
// lanes, so the time per job is the scheduling alone.
//
//   build/bench/scheduler/scheduler_bench --benchmark_filter=Handoff
//
// Counters: ns_per_job (wall time per job through all lanes), handoff_ns (a lane given back to
// the next job's thread holding it), admit_ns (admit call to permit, queueing included),
// wakeups_per_grant (threads woken per lane granted; 1 or less means no herd), switches_per_job
// (the process's voluntary context switches per job: each is a thread that had to sleep).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "infra/scheduler.hpp"
#include "no_metrics.hpp"

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;

long voluntary_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t kLanes = 2;

std::shared_ptr<infra::Scheduler> make_scheduler(std::uint64_t capacity) {
    infra::SchedulerConfig config;
    // One lane per card, so that a grant tells which release freed it.
    config.lane_groups = {
        domain::LaneGroup{domain::LaneTarget::card(*domain::CardId::parse("card-0")), 1},
        domain::LaneGroup{domain::LaneTarget::card(*domain::CardId::parse("card-1")), 1}};
    config.queue_capacity = {capacity, capacity, capacity, capacity};
    return infra::Scheduler::make(config, std::make_shared<bench::NoMetrics>());
}

std::size_t lane_of(const app::Permit& permit) {
    return permit.target().card_id().text().back() == '0' ? 0 : 1;
}

// A free lane: admit and give back on one thread, with a cancellable token as a real call has.
void FreeLane(benchmark::State& state) {
    auto scheduler = make_scheduler(32);
    std::stop_source stop;
    for (auto _ : state) {
        auto permit = scheduler->admit({.audio = std::chrono::seconds(1),
                                        .deadline = std::nullopt,
                                        .cancel = stop.get_token(),
                                        .priority = app::JobPriority::Take});
        benchmark::DoNotOptimize(permit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FreeLane);

// kLanes lanes and `waiting` more callers than lanes, each in a loop: admit, give back at once;
// the callers' jobs are for `parties` workstations.
void Handoff(benchmark::State& state) {
    const auto waiting = static_cast<std::size_t>(state.range(0));
    const auto parties = static_cast<std::size_t>(state.range(1));
    constexpr std::uint64_t kBatch = 20'000;
    auto scheduler = make_scheduler(waiting + kLanes);

    std::array<std::atomic<std::int64_t>, kLanes> released_at{};
    std::atomic<std::uint64_t> grants{0};
    std::atomic<std::int64_t> handoff_ns{0};
    std::atomic<std::uint64_t> handoffs{0};
    std::atomic<std::int64_t> admit_ns{0};
    std::counting_semaphore<> batch_done(0);

    std::stop_source stop;
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < waiting + kLanes; ++i) {
        const auto party =
            parties == 1 ? std::string() : "device:ws-" + std::to_string(i % parties);
        callers.emplace_back([&, party] {
            while (!stop.stop_requested()) {
                const auto asked = now_ns();
                auto permit = scheduler->admit({.audio = std::chrono::seconds(1),
                                                .deadline = std::nullopt,
                                                .cancel = stop.get_token(),
                                                .priority = app::JobPriority::Take,
                                                .party = party});
                if (!permit) {
                    continue;
                }
                const auto held = now_ns();
                admit_ns.fetch_add(held - asked, std::memory_order_relaxed);
                const auto lane = lane_of(*permit);
                if (const auto freed = released_at[lane].load(std::memory_order_relaxed)) {
                    handoff_ns.fetch_add(held - freed, std::memory_order_relaxed);
                    handoffs.fetch_add(1, std::memory_order_relaxed);
                }
                if (grants.fetch_add(1, std::memory_order_relaxed) % kBatch == kBatch - 1) {
                    batch_done.release();
                }
                released_at[lane].store(now_ns(), std::memory_order_relaxed);
                permit->release();
            }
        });
    }

    // Let every caller reach the queue before measuring.
    batch_done.acquire();
    const auto grants_before = grants.load();
    const auto wakeups_before = scheduler->wakeups();
    const auto switches_before = voluntary_switches();
    handoff_ns = 0;
    handoffs = 0;
    admit_ns = 0;
    for (auto _ : state) {
        batch_done.acquire();
    }
    const auto granted = grants.load() - grants_before;
    const auto woken = scheduler->wakeups() - wakeups_before;
    const auto switches = voluntary_switches() - switches_before;
    const auto handed = handoffs.load();
    const auto asked_ns = admit_ns.load();
    const auto handed_ns = handoff_ns.load();
    stop.request_stop();
    callers.clear();

    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.counters["ns_per_job"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["handoff_ns"] =
        static_cast<double>(handed_ns) / static_cast<double>(handed == 0 ? 1 : handed);
    state.counters["admit_ns"] =
        static_cast<double>(asked_ns) / static_cast<double>(granted == 0 ? 1 : granted);
    state.counters["switches_per_job"] =
        static_cast<double>(switches) / static_cast<double>(granted == 0 ? 1 : granted);
    state.counters["wakeups_per_grant"] =
        static_cast<double>(woken) / static_cast<double>(granted == 0 ? 1 : granted);
}
BENCHMARK(Handoff)
    ->ArgNames({"waiting", "parties"})
    ->Args({4, 1})
    ->Args({100, 1})
    ->Args({100, 50})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

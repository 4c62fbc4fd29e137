// What a room check of the relay costs with a million rows held against a thousand: the two
// checks (queued_by_sender at a delivery, held_by_sender at a take's admission) on the real
// encrypted store, on one store holding 1,000 empty envelopes and 1,000 takes of no audio (the
// floor) and one holding ROWS (1,000,000) of each, in turns in the same run. Prints medians, each
// check's ratio against the floor, and for scale the grouping over every row that the checks made
// before the sums were kept with the rows; then what keeping the sums adds to a row's write.
//
//   build/bench/relay/relay_room_bench [ROWS]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/port/clock.hpp"
#include "app/port/relay.hpp"
#include "infra/store/relay.hpp"
#include "infra/store/store.hpp"

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;

constexpr int kWorkstations = 10;

std::string workstation(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    return id;
}

template <typename T>
T checked(std::expected<T, domain::StoreError> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, to_string(result.error()).c_str());
        std::exit(1);
    }
    return std::move(*result);
}

void run(infra::Store& store, const std::string& statement) {
    auto ran = store.run_blocking(
        [&](infra::sql::Connection& connection) { return connection.execute_batch(statement); });
    if (!ran) {
        std::fprintf(stderr, "%s: %s\n", statement.c_str(), to_string(ran.error()).c_str());
        std::exit(1);
    }
}

// Rows `from` to `to` (exclusive) of each table, spread over every ordered pair of workstations:
// envelopes of no sealed bytes and takes of no audio, keyed by UUID-long ids, as a sender whose
// partner stays away leaves them. One transaction, so the triggers' sums come with them.
void fill(infra::Store& store, std::int64_t from, std::int64_t to) {
    const auto range = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                       " UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(to) + ") ";
    const auto k = std::to_string(kWorkstations);
    const auto pair = "printf('%08d-0000-4000-8000-000000000000', i % " + k +
                      "), printf('%08d-0000-4000-8000-000000000000', (i % " + k + " + 1 + (i / " +
                      k + ") % (" + k + " - 1)) % " + k + ")";
    run(store, "BEGIN; " + range +
                   "INSERT INTO relay_envelopes (from_id, to_id, report_id, handoff_number, kind, "
                   "sealed, queued_at) SELECT " +
                   pair + ", printf('%036d', i), 1, 'handoff', x'', 0 FROM n; " + range +
                   "INSERT INTO relay_audio (from_id, to_id, report_id, take_id, digest, bytes, "
                   "queued_at) SELECT " +
                   pair +
                   ", printf('%036d', i), printf('%036d', i), printf('%064d', i), 0, 0 FROM "
                   "n; COMMIT;");
}

// The median of `rounds` timings of `step`, in microseconds.
double median_us(int rounds, const std::function<void()>& step) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// The checks as they were: a grouping over every row, the lengths taken first.
const std::string kGroupedQueued =
    "WITH lengths AS MATERIALIZED (SELECT from_id, to_id, octet_length(sealed) + "
    "octet_length(kind) + 3 * octet_length(report_id) + 256 AS bytes FROM relay_envelopes) "
    "SELECT from_id, to_id, SUM(bytes) FROM lengths GROUP BY from_id, to_id";
const std::string kGroupedHeld =
    "SELECT from_id, SUM(MAX(bytes, 0) + 3 * (octet_length(report_id) + octet_length(take_id) + "
    "octet_length(digest)) + 256) FROM relay_audio GROUP BY from_id";

std::size_t grouped(infra::Store& store, const std::string& query) {
    return checked(store.run_reading([&](infra::sql::Connection& connection) {
               return connection.query_all(query, {},
                                           [](infra::sql::Row& row) { return row.text(0); });
           }),
                   "grouping")
        .size();
}

// One store of its own, its rows filled.
struct Side {
    std::filesystem::path dir;
    std::shared_ptr<infra::Store> store;
    std::unique_ptr<infra::StoredRelay> relay;
    std::int64_t rows = 0;
    std::vector<double> queued_us;
    std::vector<double> held_us;
};

Side make_side(const std::string& name, std::int64_t rows) {
    Side side{.dir = std::filesystem::temp_directory_path() /
                     ("velmarin-relay-room-bench-" + std::to_string(::getpid()) + "-" + name),
              .rows = rows};
    std::filesystem::remove_all(side.dir);
    side.store = checked(infra::open_store(side.dir, std::string(64, 'a')), "open_store");
    side.relay =
        std::make_unique<infra::StoredRelay>(side.store, std::make_shared<app::SystemClock>());
    for (int i = 0; i < kWorkstations; ++i) {
        run(*side.store,
            "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, enrolled_at) "
            "VALUES ('" +
                workstation(i) + "', 'hw-" + workstation(i) + "', 'n', 'u', 'active', 'x', 0)");
    }
    fill(*side.store, 0, rows);
    run(*side.store, "PRAGMA wal_checkpoint(TRUNCATE)");
    return side;
}

// One round of checks on `side`: the median of each of its two checks, made `checks` times.
void check_round(Side& side, int checks) {
    side.queued_us.push_back(median_us(checks, [&] {
        if (checked(side.relay->queued_by_sender(), "queued_by_sender").empty()) {
            std::exit(1);
        }
    }));
    side.held_us.push_back(median_us(checks, [&] {
        if (checked(side.relay->held_by_sender(), "held_by_sender").empty()) {
            std::exit(1);
        }
    }));
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t most = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    auto floor = make_side("floor", 1'000);
    const auto start = Clock::now();
    auto full = make_side("full", most);
    const auto filled = std::chrono::duration<double>(Clock::now() - start).count();

    // In turns, so that the machine's load weighs on both alike.
    constexpr int kRounds = 21;
    constexpr int kChecks = 201;
    for (int round = 0; round < kRounds; ++round) {
        check_round(floor, kChecks);
        check_round(full, kChecks);
    }
    std::printf(
        "rows of each table | queued_by_sender | held_by_sender | the grouping before: "
        "queued, held\n");
    for (auto* side : {&floor, &full}) {
        const int groupings = side->rows > 100'000 ? 3 : 101;
        const auto grouped_queued =
            median_us(groupings, [&] { grouped(*side->store, kGroupedQueued); });
        const auto grouped_held =
            median_us(groupings, [&] { grouped(*side->store, kGroupedHeld); });
        std::printf("%lld | %.1f us (%.2fx) | %.1f us (%.2fx) | %.1f ms, %.1f ms\n",
                    static_cast<long long>(side->rows), median(side->queued_us),
                    median(side->queued_us) / median(floor.queued_us), median(side->held_us),
                    median(side->held_us) / median(floor.held_us), grouped_queued / 1000,
                    grouped_held / 1000);
    }
    std::vector<double> queued_ratios;
    std::vector<double> held_ratios;
    for (int round = 0; round < kRounds; ++round) {
        queued_ratios.push_back(full.queued_us[round] / floor.queued_us[round]);
        held_ratios.push_back(full.held_us[round] / floor.held_us[round]);
    }
    std::ranges::sort(queued_ratios);
    std::ranges::sort(held_ratios);
    std::printf(
        "rounds' ratios (%d rounds of %d checks), lowest, median, highest: queued %.2f %.2f "
        "%.2f, held %.2f %.2f %.2f\n",
        kRounds, kChecks, queued_ratios.front(), queued_ratios[kRounds / 2], queued_ratios.back(),
        held_ratios.front(), held_ratios[kRounds / 2], held_ratios.back());
    std::printf("filled %lld rows of each table in %.1f s (the sums kept by the triggers)\n",
                static_cast<long long>(most), filled);

    // What keeping the sums adds to the writes: batches of rows with the triggers and without
    // them, in turns, on the table as full as it now is.
    auto& store = full.store;
    const auto triggers = checked(store->run_blocking([](infra::sql::Connection& connection) {
        return connection.query_all("SELECT sql FROM sqlite_master WHERE type = 'trigger'", {},
                                    [](infra::sql::Row& row) { return row.text(0); });
    }),
                                  "triggers");
    constexpr std::int64_t kBatch = 50'000;
    std::vector<double> with;
    std::vector<double> without;
    std::int64_t next = most;
    for (int round = 0; round < 3; ++round) {
        for (bool kept : {true, false}) {
            const auto begun = Clock::now();
            fill(*store, next, next + kBatch);
            next += kBatch;
            (kept ? with : without)
                .push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count() /
                           (2 * kBatch));
            std::string change;
            for (const auto& trigger : triggers) {
                change +=
                    kept ? "DROP TRIGGER " + trigger.substr(15, trigger.find(' ', 15) - 15) + "; "
                         : trigger + "; ";
            }
            run(*store, change);
        }
    }
    std::ranges::sort(with);
    std::ranges::sort(without);
    std::printf(
        "a row written with the sums kept / without: %.1f / %.1f us (%.2fx), medians of 3 "
        "batches of %lld rows of each table\n",
        with[1], without[1], with[1] / without[1], static_cast<long long>(kBatch));
    for (auto* side : {&floor, &full}) {
        side->relay.reset();
        side->store.reset();
        std::filesystem::remove_all(side->dir);
    }
    return 0;
}

// What a room check of the relay costs with a million rows held against a thousand: the two
// checks (queued_by_sender at a delivery, held_by_sender at a take's admission) on the real
// encrypted store, timed at 1,000 empty envelopes and 1,000 takes of no audio, then again once
// both tables hold 1,000,000, in the same run. Beside them, for scale, the grouping over every row
// that the checks made before the sums were kept with the rows. Prints medians and each check's
// ratio against its 1,000-row floor.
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

struct Figures {
    std::int64_t rows = 0;
    double queued_us = 0;
    double held_us = 0;
    double grouped_queued_us = 0;
    double grouped_held_us = 0;
};

Figures measure(infra::Store& store, infra::StoredRelay& relay, std::int64_t rows) {
    constexpr int kChecks = 2001;
    Figures figures{.rows = rows};
    figures.queued_us = median_us(kChecks, [&] {
        if (checked(relay.queued_by_sender(), "queued_by_sender").empty()) {
            std::exit(1);
        }
    });
    figures.held_us = median_us(kChecks, [&] {
        if (checked(relay.held_by_sender(), "held_by_sender").empty()) {
            std::exit(1);
        }
    });
    const int groupings = rows > 100'000 ? 3 : 101;
    figures.grouped_queued_us = median_us(groupings, [&] { grouped(store, kGroupedQueued); });
    figures.grouped_held_us = median_us(groupings, [&] { grouped(store, kGroupedHeld); });
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t most = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmarin-relay-room-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto store = checked(infra::open_store(dir, std::string(64, 'a')), "open_store");
    infra::StoredRelay relay(store, std::make_shared<app::SystemClock>());
    for (int i = 0; i < kWorkstations; ++i) {
        run(*store,
            "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, enrolled_at) "
            "VALUES ('" +
                workstation(i) + "', 'hw-" + workstation(i) + "', 'n', 'u', 'active', 'x', 0)");
    }
    std::vector<Figures> figures;
    fill(*store, 0, 1'000);
    figures.push_back(measure(*store, relay, 1'000));
    const auto start = Clock::now();
    fill(*store, 1'000, most);
    const auto filled = std::chrono::duration<double>(Clock::now() - start).count();
    run(*store, "PRAGMA wal_checkpoint(TRUNCATE)");
    figures.push_back(measure(*store, relay, most));

    std::printf(
        "rows of each table | queued_by_sender | held_by_sender | the grouping before: "
        "queued, held\n");
    for (const auto& f : figures) {
        std::printf("%lld | %.1f us (%.2fx) | %.1f us (%.2fx) | %.1f ms, %.1f ms\n",
                    static_cast<long long>(f.rows), f.queued_us,
                    f.queued_us / figures.front().queued_us, f.held_us,
                    f.held_us / figures.front().held_us, f.grouped_queued_us / 1000,
                    f.grouped_held_us / 1000);
    }
    std::printf(
        "filled %lld rows of each table in %.1f s (the sums kept by the triggers), %.1f us "
        "a row\n",
        static_cast<long long>(most - 1'000), filled, filled * 1e6 / (most - 1'000) / 2);

    // What keeping the sums adds to the writes: batches of rows with the triggers and without
    // them, in turns, on the table as full as it now is.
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
    std::printf("pairs summed %zu, senders summed %zu\n",
                checked(relay.queued_by_sender(), "queued_by_sender").size(),
                checked(relay.held_by_sender(), "held_by_sender").size());
    store.reset();
    std::filesystem::remove_all(dir);
    return 0;
}

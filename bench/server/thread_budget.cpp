/*
 * Measures how the decode time of one clip depends on the number of threads, and how close the
 * server comes to it with one dictation and with several at once. thread_budget first uses the
 * direct decoder to find the fastest thread count and the time at a quarter of the processors.
 * Those two numbers are the yardsticks for what follows: a lone dictation through the sidecar is
 * compared with the first, and the batches with the second. Sidecars run one after another, so
 * they do not compete for processors. Results go to standard output.
 */
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <stdexcept>

#include "app/card_planner.hpp"
#include "asr_whisper/engine.hpp"
#include "direct_decoder.hpp"
#include "sections.hpp"
#include "server_process.hpp"
#include "sidecar_client.hpp"

namespace velmarin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The thread counts tried on the bare runtime: 1 to 4, then half as much again each time.
std::vector<std::uint32_t> thread_counts(std::uint32_t processors) {
    std::vector<std::uint32_t> counts;
    // With 16 processors this gives 1, 2, 3, 4, 6, 9, 13, and the check below adds 16 so that the
    // full machine is tried too. `processors` must be at least 1, or back() would be called on an
    // empty list.
    for (std::uint32_t t = 1; t <= processors; t = t < 4 ? t + 1 : t + t / 2) {
        counts.push_back(t);
    }
    if (counts.back() != processors) {
        counts.push_back(processors);
    }
    return counts;
}

// The bare runtime at each thread count, in rounds that go up and down in turn; the count with
// the lowest median.
std::uint32_t runtime_by_threads(const DirectDecoder& direct, const std::vector<float>& samples,
                                 std::uint32_t processors, int rounds) {
    auto counts = thread_counts(processors);
    std::map<std::uint32_t, std::vector<double>> times;
    for (int r = 0; r < rounds; ++r) {
        for (const auto t : counts) {
            const auto started = Clock::now();
            direct.decode(samples, {}, t);
            times[t].push_back(milliseconds_since(started));
            std::cout << "  (round " << r + 1 << ", " << t << " threads: " << times[t].back()
                      << " ms)\n";
        }
        // Turning the order round after each round keeps slow drift, such as a warming processor,
        // from favouring the same counts every time.
        std::ranges::reverse(counts);
    }
    // An odd number of rounds leaves the list descending, while the table and its "count before"
    // column need it ascending.
    std::ranges::sort(counts);
    std::uint32_t best = counts.front();
    // The counts start at 1, so this entry exists whenever at least one round ran.
    const double one = median(times[1]);
    double previous = one;
    std::cout << "the bare runtime by threads (median of " << rounds << "):\n";
    for (const auto t : counts) {
        const double m = median(times[t]);
        // With medians of 800, 400 and 320 ms for 1, 2 and 3 threads, the last line reads x2.50 of
        // one thread and x1.25 of the count before.
        std::cout << "  " << std::setw(2) << t << " threads: " << std::setw(7) << m << " ms, x"
                  << std::setprecision(2) << one / m << " of one thread, x" << previous / m
                  << " of the count before" << std::setprecision(1) << "\n";
        previous = m;
        // The strict comparison lets the smaller count win a tie.
        if (m < median(times[best])) {
            best = t;
        }
    }
    std::cout << "  fastest: " << best << " threads\n";
    return best;
}

// `before` is one decode at a quarter of the processors, the fixed share every lane had before
// the budget: what several dictations at once used to take is measured against it.
void batches(const SidecarClient& sidecar, const std::string& pcm, const BenchSettings& settings,
             const std::string& label, double before) {
    batch_ms(sidecar, "base", pcm, 1, kGreedy);  // makes the model resident
    // A third of the runs, rounded down but at least one: 10 gives 3, and 2 gives 1.
    const int runs = std::max(1, settings.runs / 3);
    std::cout << label << ", median of " << runs << " batches:\n";
    // Stays 0 until a batch of one has been timed. Sizes listed before 1 in settings.batches are
    // therefore printed without ratios.
    double alone = 0.0;
    for (const int streams : settings.batches) {
        std::vector<double> walls;
        for (int i = 0; i < runs; ++i) {
            walls.push_back(batch_ms(sidecar, "base", pcm, streams, kGreedy));
        }
        const double wall = median(walls);
        if (streams == 1) {
            alone = wall;
        }
        std::cout << "  " << streams << " at once: " << wall << " ms";
        if (alone > 0.0) {
            std::cout << std::setprecision(2) << " (" << wall / alone << "x one, " << wall / before
                      << "x one at the fixed quarter)" << std::setprecision(1);
        }
        std::cout << "\n";
    }
}

}  // namespace

void thread_budget(const BenchSettings& settings) {
    // Declared before the sidecars so that it is destroyed after them and the model files outlast
    // the processes using them.
    const e2e::TempDir dir;
    const auto models = dir.path() / "models";
    const auto path = write_model(models, "base", kBaseShape);
    const auto pcm = pcm16(settings.dictation);
    // Made from the PCM and not from the generator, so both sides decode identical sample values.
    const auto samples = pcm16_samples(pcm);
    // The fallback of 1 also meets what thread_counts requires.
    const auto processors = asr::available_processors().value_or(1);
    const DirectDecoder direct(path, kGreedy);

    // The fixed format with one decimal stays in force for the helpers too; code that changes the
    // precision sets it back to 1.
    std::cout << std::fixed << std::setprecision(1)
              << "== budget: a lone dictation and several at once, base-sized model ("
              << kBaseShape.layers << " layers x " << kBaseShape.state
              << ", sure text), greedy, English, " << settings.dictation << " s clip, "
              << processors << " processors\n";
    // Kept to compare with the served text; this decode also gets the first use of the model out
    // of the way before timing starts.
    const auto direct_text = direct.decode(samples)->text;
    // A count given in the settings skips the sweep; otherwise it takes at least three rounds, so
    // 15 runs give 5 and 6 runs give 3.
    const std::uint32_t best =
        settings.best_threads != 0
            ? settings.best_threads
            : runtime_by_threads(direct, samples, processors, std::max(3, settings.runs / 3));

    // Integer division: 16 processors give 4 threads, 6 give 1, and 2 would give 0 without the
    // lower bound.
    const std::uint32_t quarter = std::max(1U, processors / 4);
    std::vector<double> quarter_ms;
    for (int i = 0; i < std::max(3, settings.runs / 3); ++i) {
        const auto started = Clock::now();
        direct.decode(samples, {}, quarter);
        quarter_ms.push_back(milliseconds_since(started));
    }
    const double before = median(quarter_ms);
    std::cout << "the bare runtime at a quarter of the processors (" << quarter
              << " threads, every lane's fixed share before): median " << before << " ms\n";
    {
        // The enclosing block ends this sidecar before the loop over lane counts starts others.
        const SidecarClient sidecar(models, {});
        // Not timed: it loads the model in the sidecar, so the measured runs start warm.
        const auto served_text = sidecar.transcribe("base", pcm, {}, kGreedy).text;
        std::vector<double> server_ms;
        std::vector<double> direct_ms;
        // Each goes first every other round, so that neither gains from its place in the round.
        for (int i = 0; i < settings.runs; ++i) {
            const auto through_server = [&] {
                const auto streamed = sidecar.transcribe("base", pcm, {}, kGreedy);
                if (!streamed.status.ok()) {
                    throw std::runtime_error("the sidecar refused the clip: " +
                                             streamed.status.error_message());
                }
                // The wall time covers the whole call, upload included, while the direct time
                // below is the decode alone.
                server_ms.push_back(streamed.wall.count());
            };
            const auto straight = [&] {
                const auto started = Clock::now();
                direct.decode(samples, {}, best);
                direct_ms.push_back(milliseconds_since(started));
            };
            if (i % 2 == 0) {
                through_server();
                straight();
            } else {
                straight();
                through_server();
            }
        }
        const double s = median(server_ms);
        const double d = median(direct_ms);
        std::cout << "a lone dictation, " << settings.runs << " runs each, alternating:\n"
                  << "  through the sidecar: median " << s << " ms\n"
                  << "  bare runtime, " << best << " threads: median " << d << " ms\n"
                  << "  ratio " << std::setprecision(3) << s / d << std::setprecision(1)
                  << " (target at most 1.10)\n"
                  << "  same text both ways: " << (served_text == direct_text ? "yes" : "NO")
                  << "; the sure sentence: " << (direct_text == testing::kSureText ? "yes" : "NO")
                  << "\n";
        batches(sidecar, pcm, settings,
                "lanes " + std::to_string(app::kDefaultLanes) + " (the default without --lanes)",
                before);
    }
    for (const auto lanes : settings.budget_lanes) {
        // Each lane count gets a fresh process, which ends with its pass through the loop.
        const SidecarClient sidecar(models, {"--lanes", std::to_string(lanes)});
        batches(sidecar, pcm, settings, "lanes " + std::to_string(lanes), before);
    }
    std::cout << "\n";
}

}  // namespace velmarin::bench

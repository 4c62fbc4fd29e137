// How long a fleet's dictations wait for a lane beside one workstation's flood, in the scheduler
// alone: every decode is a fixed sleep holding its lane, so the machine's load stays out of it.
//
//   build/bench/scheduler/fleet_waits [--seconds S] [--decode-ms D] [--every-ms E] [--lanes L]
//
// 20 workstations each ask for a take lane about every E ms (800 ms by default: with 2 lanes and
// decodes of 10 ms, a fifth of the lanes' time); beside them, in turn, nothing, one workstation's
// 64 loops at take and its 32 loops at commit (a loop asks again as soon as its decode ends, or 1
// ms after a refusal). Prints the fleet's waits (p50, p99, most), its refusals, and the lanes the
// flood and the fleet were granted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "infra/scheduler.hpp"
#include "no_metrics.hpp"

namespace {

using namespace velmarin;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
    double seconds = 10;
    int decode_ms = 10;
    int every_ms = 800;
    std::uint64_t lanes = 2;
};

struct Flood {
    std::string_view name;
    int loops = 0;
    app::JobPriority priority = app::JobPriority::Take;
};

struct Figures {
    std::vector<double> fleet_waits_ms;
    std::uint64_t fleet_refused = 0;
    std::uint64_t flood_granted = 0;
};

app::AdmissionRequest request(app::JobPriority priority, std::stop_token cancel,
                              std::string party) {
    return {.audio = std::chrono::seconds(1),
            .deadline = std::nullopt,
            .cancel = std::move(cancel),
            .priority = priority,
            .party = std::move(party)};
}

Figures run(const Settings& settings, const Flood& flood) {
    infra::SchedulerConfig config;
    config.lane_groups = {domain::LaneGroup{domain::LaneTarget::processor(), settings.lanes}};
    auto scheduler = infra::Scheduler::make(config, std::make_shared<bench::NoMetrics>());
    const milliseconds decode(settings.decode_ms);

    Figures figures;
    std::mutex mutex;
    std::atomic<std::uint64_t> flood_granted{0};
    std::stop_source stop;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < flood.loops; ++i) {
            threads.emplace_back([&] {
                while (!stop.stop_requested()) {
                    if (auto permit = scheduler->admit(
                            request(flood.priority, stop.get_token(), "device:flooder"))) {
                        flood_granted.fetch_add(1);
                        std::this_thread::sleep_for(decode);
                    } else {
                        std::this_thread::sleep_for(milliseconds(1));
                    }
                }
            });
        }
        for (int i = 0; i < 20; ++i) {
            threads.emplace_back([&, i] {
                std::mt19937 random(static_cast<unsigned>(i));
                std::uniform_real_distribution<double> spread(0.0, 1.0);
                // A random phase first, then about every `every_ms`.
                auto at = Clock::now() +
                          milliseconds(static_cast<int>(spread(random) * settings.every_ms));
                while (!stop.stop_requested()) {
                    std::this_thread::sleep_until(at);
                    at += milliseconds(
                        static_cast<int>((0.8 + 0.4 * spread(random)) * settings.every_ms));
                    const auto asked = Clock::now();
                    auto permit = scheduler->admit(request(app::JobPriority::Take, stop.get_token(),
                                                           "device:ws-" + std::to_string(i)));
                    const std::chrono::duration<double, std::milli> waited = Clock::now() - asked;
                    if (!permit) {
                        if (permit.error().kind == domain::AdmissionError::Kind::QueueFull) {
                            std::scoped_lock lock(mutex);
                            ++figures.fleet_refused;
                        }
                        continue;
                    }
                    {
                        std::scoped_lock lock(mutex);
                        figures.fleet_waits_ms.push_back(waited.count());
                    }
                    std::this_thread::sleep_for(decode);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
        stop.request_stop();
    }
    figures.flood_granted = flood_granted.load();
    return figures;
}

double at(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--seconds") {
            settings.seconds = std::atof(argv[i + 1]);
        } else if (arg == "--decode-ms") {
            settings.decode_ms = std::atoi(argv[i + 1]);
        } else if (arg == "--every-ms") {
            settings.every_ms = std::atoi(argv[i + 1]);
        } else if (arg == "--lanes") {
            settings.lanes = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::cerr << "usage: fleet_waits [--seconds S] [--decode-ms D] [--every-ms E] "
                         "[--lanes L]\n";
            return 2;
        }
    }
    std::cout << "| flood | fleet granted | fleet refused | fleet wait p50 / p99 / most ms | "
                 "flood granted |\n|---|---|---|---|---|\n";
    for (const Flood& flood : {Flood{"none", 0, app::JobPriority::Take},
                               Flood{"64 loops at take", 64, app::JobPriority::Take},
                               Flood{"32 loops at commit", 32, app::JobPriority::Commit}}) {
        const auto figures = run(settings, flood);
        std::cout << "| " << flood.name << " | " << figures.fleet_waits_ms.size() << " | "
                  << figures.fleet_refused << " | " << at(figures.fleet_waits_ms, 0.5) << " / "
                  << at(figures.fleet_waits_ms, 0.99) << " / " << at(figures.fleet_waits_ms, 1.0)
                  << " | " << figures.flood_granted << " |\n"
                  << std::flush;
    }
    return 0;
}

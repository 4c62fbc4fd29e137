// A sharing sidecar's peer listener shared out, measured as a joiner and a paired workstation see
// it: a joiner's pairing beside strangers holding Pair streams open and refilling them, and a
// paired workstation's Pings and deliveries beside another's flood of deliveries that the owner
// does not answer. Each against a floor measured in the same run with nothing beside it. Run inside
// a network namespace of its own (the sidecars announce themselves):
//   testing/netns/in_netns build/bench/peer/peer_share_bench
// See bench/README.md.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "held_streams.hpp"
#include "peer_share.hpp"
#include "sidecar_pairing.hpp"

namespace velmarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sidecar_pairing::DeliveryFlood;
using sidecar_pairing::Owner;
using sidecar_pairing::SidecarSharing;

// The server of this build unless VELMARIN_BUILD names another.
const bool kBuildNamed = ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0) == 0;

// Times in milliseconds, and how many of the tries succeeded.
struct Tries {
    // Counts successes apart from the times: a failed try still adds its time to `ms`, so the
    // median and maximum cover failures too.
    int ok = 0;
    int all = 0;
    std::vector<double> ms;

    double median() const {
        // Sorts a copy, so `ms` keeps the order of the tries. An even count takes the upper of the
        // two middle values: 10 tries give index 5, the sixth smallest.
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

double since_ms(Clock::time_point start) {
    // The steady clock keeps a change of the wall clock out of the measured times.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char* name, const Tries& tries, const Tries& floor) {
    // A floor row passes itself as `floor` and so shows 1.00x. A floor median of 0, as with no
    // tries, prints 0.00x instead of dividing by zero.
    std::printf("%-44s %3d/%-3d first try ok  median %7.1f ms (%.2fx floor)  max %7.1f ms\n", name,
                tries.ok, tries.all, tries.median(),
                floor.median() > 0 ? tries.median() / floor.median() : 0.0, tries.max());
    std::fflush(stdout);
}

// Measures against sidecar A of the base fixture. Each helper makes its calls one at a time and
// returns their times, so the same helper gives both the floor and the loaded figure. The two
// counters at the end carry on across helper calls within a test.
class PeerShareBench : public SidecarSharing {
  protected:
    // `count` joiners in turn, each through a window opened for it, each on its first try.
    Tries joiners(int count) {
        Tries tries;
        for (int i = 0; i < count; ++i) {
            grpc::ClientContext window_context;
            auto window = open_window(a_, window_context, 120, 3);
            v1::WindowEvent event;
            // Waiting for the opened event before the clock starts keeps the window's opening out
            // of the joiner's time. A failure here ends the series early, with the tries made so
            // far.
            if (!window->Read(&event) || !event.has_opened()) {
                const auto status = window->Finish();
                ADD_FAILURE() << "A's window did not open: " << status.error_code() << " "
                              << status.error_message();
                return tries;
            }
            const auto start = Clock::now();
            // An empty result counts as a failed pairing. The number grows on failure as well, so
            // names do not repeat within a test: a second series of 15 starts at joiner-15.
            const bool paired = !join_a("joiner-" + std::to_string(joined_++)).empty();
            tries.ms.push_back(since_ms(start));
            tries.ok += paired ? 1 : 0;
            ++tries.all;
            window_context.TryCancel();
            // Reads on until the cancelled stream ends, so this joiner's window stream is over
            // before the next one is opened.
            while (window->Read(&event)) {
            }
        }
        return tries;
    }

    // `count` Pings with `credential`, one after another.
    Tries pings(const std::string& credential, int count) {
        Tries tries;
        auto handoff = handoff_stub(static_cast<int>(a_enabled_.bound_port()), a_.identity);
        for (int i = 0; i < count; ++i) {
            // A gRPC client context serves one call, so each try makes its own, before the clock
            // starts.
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + credential);
            // Bounds a Ping that gets no answer: it counts as a failed try of about 10,000 ms
            // instead of stalling the run.
            context.set_deadline(std::chrono::system_clock::now() + 10s);
            v1::PingResponse response;
            const auto start = Clock::now();
            const bool ok = handoff->Ping(&context, v1::PingRequest(), &response).ok();
            tries.ms.push_back(since_ms(start));
            tries.ok += ok ? 1 : 0;
            ++tries.all;
        }
        return tries;
    }

    // `count` deliveries with `credential`, each answered by A's client as soon as it arrives.
    Tries deliveries(const std::string& credential, const std::string& peer, Owner& owner,
                     int count) {
        Tries tries;
        auto handoff = handoff_stub(static_cast<int>(a_enabled_.bound_port()), a_.identity);
        for (int i = 0; i < count; ++i) {
            grpc::ClientContext context;
            context.AddMetadata("authorization", "Bearer " + credential);
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            v1::DeliverRequest request;
            request.set_report_id("report-" + std::to_string(i));
            v1::DeliverResponse response;
            // Written by the delivering thread and read here after the join, which is what makes
            // it need no lock.
            std::optional<grpc::Status> status;
            const auto start = Clock::now();
            // Deliver blocks its thread until the call ends, while this thread has to play A's
            // client and answer it.
            std::thread delivering(
                [&] { status = handoff->Deliver(&context, request, &response); });
            // Asks for one event more than were answered so far, since the owner's events for a
            // peer add up over the test: after 10 answered deliveries it asks for 11. The last
            // event is taken as this delivery's, so `peer` must be the same on each call within a
            // test.
            if (auto events = owner.from(peer, std::size_t(answered_ + 1))) {
                grpc::ClientContext answer_context;
                as_owner(answer_context, a_);
                v1::CompleteDeliveryRequest answer;
                answer.set_call_id(events->back().call_id());
                answer.set_stored(true);
                v1::CompleteDeliveryResponse done;
                (void)a_.peering->CompleteDelivery(&answer_context, answer, &done);
                ++answered_;
            } else {
                // Without an event nobody will answer, so the cancel lets the join below return
                // without waiting out the 30 s deadline.
                context.TryCancel();
            }
            // Must come before the end of the loop body: the thread holds references to the
            // context, request, response and status declared in it.
            delivering.join();
            // The time covers the whole round trip, with the thread's start and the owner's answer
            // in it.
            tries.ms.push_back(since_ms(start));
            tries.ok += status && status->ok() ? 1 : 0;
            ++tries.all;
        }
        return tries;
    }

    int joined_ = 0;
    // Deliveries answered over the whole test, not per peer or per series.
    std::size_t answered_ = 0;
};

constexpr int kJoiners = 15;

TEST_F(PeerShareBench, AJoinerBesideHeldPairStreams) {
    ASSERT_FALSE(pair_b_with_a().empty());
    const int port = static_cast<int>(a_enabled_.bound_port());
    const auto floor = joiners(kJoiners);
    print("nothing beside (floor)", floor, floor);
    struct Case {
        const char* name;
        int addresses;
        int per_address;
    };
    for (const auto& c :
         {Case{.name = "13 held Pair streams, one address", .addresses = 1, .per_address = 13},
          Case{
              .name = "64 addresses x 16 held Pair streams", .addresses = 64, .per_address = 16}}) {
        std::vector<std::string> sources;
        for (int i = 0; i < c.addresses; ++i) {
            sources.push_back("127.0.4." + std::to_string(i + 1));
        }
        // Lives for one pass of the loop, so one case's streams are torn down before the next case
        // sets up its own.
        velmarin::testing::HeldStreams held({.port = port,
                                             .path = "/velmarin.v1.Pairing/Pair",
                                             .sources = sources,
                                             .per_source = c.per_address});
        // Joiners start once 13 or 1,024 (64 x 16) streams have been opened. The count includes
        // refills, so it does not prove that many are open at the same moment.
        ASSERT_TRUE(velmarin::testing::wait_until(
            [&] { return held.opened() >= std::uint64_t(c.addresses * c.per_address); }));
        const auto tries = joiners(kJoiners);
        print(c.name, tries, floor);
        std::printf("%-44s %llu streams opened, %llu of them refills, %llu connections closed\n",
                    "", static_cast<unsigned long long>(held.opened()),
                    static_cast<unsigned long long>(held.refilled()),
                    static_cast<unsigned long long>(held.closed()));
    }
}

TEST_F(PeerShareBench, APeerBesideAnotherPeersDeliveryFlood) {
    const auto credential = pair_b_with_a();
    ASSERT_FALSE(credential.empty());
    // Peer C gets its credential directly, without pairing, while B keeps the one its pairing
    // returned.
    set_peers(a_, {{"peer-b", credential}, {"peer-c", "c-calls-a"}});
    // On the heap because the stream keeps using the context's address while ownership moves to
    // `owner` together with the reader.
    auto inbound_context = std::make_unique<grpc::ClientContext>();
    as_owner(*inbound_context, a_);
    auto reader = a_.peering->Inbound(inbound_context.get(), v1::InboundRequest());
    // Holds back the first delivery until the server has responded on the Inbound stream.
    reader->WaitForInitialMetadata();
    Owner owner(std::move(reader), std::move(inbound_context));

    const auto ping_floor = pings(credential, 89);
    const auto deliver_floor = deliveries(credential, "peer-b", owner, 10);
    print("B's Pings, nothing beside (floor)", ping_floor, ping_floor);
    print("B's deliveries, nothing beside (floor)", deliver_floor, deliver_floor);

    const auto flood_start = Clock::now();
    // Optional, so that the flood can be ended by hand before the results are printed.
    std::optional<DeliveryFlood> flood;
    flood.emplace(static_cast<int>(a_enabled_.bound_port()), a_.identity, "c-calls-a");
    // Makes sure C's deliveries are reaching A's client before anything is measured beside them.
    ASSERT_TRUE(owner.from("peer-c", 4));
    // Measured once the flood has run a while, not in its first moments.
    std::this_thread::sleep_for(3s);
    const auto ping_flood = pings(credential, 89);
    const auto deliver_flood = deliveries(credential, "peer-b", owner, 10);
    // There is no floor for joiners in this test, so the row below is printed against itself and
    // its 1.00x says nothing about the flood's cost.
    const auto joined = joiners(3);
    const double seconds = since_ms(flood_start) / 1000;
    // The counters are read while the flood still runs, so calls cut off by the reset below are
    // not among them.
    const auto ended = flood->ended();
    const auto refused = flood->refused();
    const auto reached = owner.count("peer-c");
    flood.reset();
    print("B's Pings beside C's 64 deliveries", ping_flood, ping_floor);
    print("B's deliveries beside C's 64 deliveries", deliver_flood, deliver_floor);
    print("a joiner beside C's 64 deliveries", joined, joined);
    std::printf(
        "C over %.1f s: %llu calls ended, %llu refused RESOURCE_EXHAUSTED, %zu reached "
        "A's client (never answered)\n",
        seconds, static_cast<unsigned long long>(ended), static_cast<unsigned long long>(refused),
        reached);
}

}  // namespace
}  // namespace velmarin

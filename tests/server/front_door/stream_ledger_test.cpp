#include "server/front_door/stream_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gate_rig.hpp"
#include "server/front_door/frame_check.hpp"

namespace velmarin::server {
namespace {

using Clock = StreamLedger::Clock;
using namespace std::chrono_literals;

using testing::frame;
using testing::kPreface;

constexpr std::string_view kOpenedTooFast = "streams opened faster than any client opens them";
constexpr std::string_view kResets = "streams reset faster than any client resets them";
constexpr std::string_view kMostResets =
    "the most resets of any client while the server's resets were spent";

// The tokens the listener takes: "good-<name>" is workstation <name>'s, and so is
// "ends-<name>" for the time `left`.
std::optional<TokenOwner> check_token(std::string_view token, int& checks,
                                      std::chrono::nanoseconds left) {
    ++checks;
    if (token.starts_with("good-")) {
        return TokenOwner{.subject = "device:" + std::string(token.substr(5)),
                          .left = std::nullopt};
    }
    if (token.starts_with("ends-") && left > 0s) {
        return TokenOwner{.subject = "device:" + std::string(token.substr(5)), .left = left};
    }
    return std::nullopt;
}

// Connections of several clients to one listener, each opening streams in turn.
class Listener {
  public:
    explicit Listener(FrameLimits limits)
        : start_(Clock::now()),
          ledger_(std::make_shared<StreamLedger>(
              limits,
              [this](std::string_view token) {
                  return check_token(token, checks_, start_ + kTokenLife - now_);
              },
              start_)) {}

    // How long an "ends-" token is accepted from the listener's start.
    static constexpr std::chrono::seconds kTokenLife{30};

    // A new connection from `address` (in `net64`, its /64, for IPv6), made now, and from a
    // standing address of a party when `standing`, as the gate seats one; its index.
    std::size_t connect(const std::string& address, const std::string& net64 = "",
                        bool standing = false) {
        auto seat = ledger_->seat(address, net64, now_);
        seat->standing = seat->own_network = standing;
        connections_.push_back(std::make_unique<FrameCheck>(ledger_, std::move(seat)));
        connections_.back()->set_owner(connections_.size() - 1);
        next_stream_.push_back(1);
        unchecked_.emplace_back();
        refused_.push_back(0);
        std::string ignored;
        connections_.back()->from_client(kPreface, now_, ignored);
        connections_.back()->from_server(frame(0x4, 0, 0, 0), now_, ignored);
        return connections_.size() - 1;
    }
    void wait(std::chrono::milliseconds time) { now_ += time; }
    Clock::time_point now() const { return now_; }
    // Opens `count` streams on connection `at`, with `token` as their bearer token unless empty;
    // the first fault.
    std::optional<std::string_view> open(std::size_t at, int count, std::string_view token = "",
                                         bool end_request = true) {
        for (int i = 0; i < count; ++i) {
            const auto stream = next_stream_[at];
            next_stream_[at] += 2;
            if (auto fault =
                    from_client(at, testing::request_headers(stream, token, end_request))) {
                return fault;
            }
        }
        return std::nullopt;
    }
    // Opens a stream on connection `at` and resets it, `count` times, from the client's side or
    // the server's; the first fault.
    std::optional<std::string_view> reset(std::size_t at, int count, bool by_server) {
        for (int i = 0; i < count; ++i) {
            const auto stream = next_stream_[at];
            next_stream_[at] += 2;
            auto& check = *connections_[at];
            auto fault = from_client(at, frame(0x1, 0x4, stream, 10));
            if (!fault) {
                const auto reset = frame(0x3, 0, stream, 4);
                std::string out;
                fault = by_server ? check.from_server(reset, now_, out) : from_client(at, reset);
            }
            if (fault) {
                return fault;
            }
        }
        return std::nullopt;
    }
    // The server starts answering the last `count` streams opened on connection `at`, then
    // sends DATA that spends the connection's whole window: each answer is held back.
    std::optional<std::string_view> answer_into_closed_window(std::size_t at, int count) {
        auto& check = *connections_[at];
        const auto last = next_stream_[at] - 2;
        std::optional<std::string_view> fault;
        std::string out;
        for (int i = 0; i < count && !fault; ++i) {
            fault = check.from_server(frame(0x1, 0x4, last - 2 * std::uint32_t(i), 3), now_, out);
        }
        return fault ? fault : check.from_server(frame(0x0, 0, last, 65'535), now_, out);
    }
    // The server begins its answer on `stream` of connection `at`: its HEADERS, nothing more.
    std::optional<std::string_view> begin_answer(std::size_t at, std::uint32_t stream) {
        std::string out;
        return connections_[at]->from_server(frame(0x1, 0x4, stream, 3), now_, out);
    }
    // The server answers the last stream opened on connection `at` at once, in full.
    std::optional<std::string_view> answer_last(std::size_t at) {
        std::string out;
        return connections_[at]->from_server(frame(0x1, 0x5, next_stream_[at] - 2, 3), now_, out);
    }
    std::optional<std::string_view> due(std::size_t at) {
        std::string pass;
        auto fault = connections_[at]->due(now_, pass);
        if (!fault && connections_[at]->reads()) {
            fault = from_client(at, std::exchange(unchecked_[at], {}));
        }
        return fault;
    }
    bool waits(std::size_t at) const { return connections_[at]->waits(); }
    // Opens one stream without a token on `at`: whether it holds it.
    bool opens_one(std::size_t at) {
        const auto before = open_streams(at);
        EXPECT_EQ(open(at, 1), std::nullopt);
        return open_streams(at) == before + 1;
    }
    std::size_t open_streams(std::size_t at) const { return connections_[at]->open_streams(); }
    // Streams of connection `at` refused or reset towards its client so far.
    std::size_t refused(std::size_t at) {
        std::string out;
        connections_[at]->to_client(out);
        for (std::size_t i = 0; i + 9 <= out.size(); i += 13) {
            ++refused_[at];
        }
        return refused_[at];
    }
    // The connections whose waiting stream the ledger lets through now, in turn, each resumed.
    std::vector<std::size_t> let_through() {
        std::vector<std::size_t> through;
        for (const auto at : ledger_->let_through(now_)) {
            std::string pass;
            EXPECT_EQ(connections_[at]->resume(now_, pass), std::nullopt);
            through.push_back(at);
            EXPECT_EQ(from_client(at, std::exchange(unchecked_[at], {})), std::nullopt);
        }
        return through;
    }
    // The client's bytes, as the gate gives them: those after a stream that waits for an
    // opening are kept until the ledger lets it through.
    std::optional<std::string_view> from_client(std::size_t at, const std::string& bytes) {
        if (connections_[at]->waits()) {
            unchecked_[at] += bytes;
            return std::nullopt;
        }
        std::size_t taken = 0;
        std::string pass;
        const auto fault = connections_[at]->from_client(bytes, now_, pass, &taken);
        unchecked_[at] += bytes.substr(taken);
        return fault;
    }
    void close(std::size_t at) { connections_[at].reset(); }
    int checks() const { return checks_; }

    Clock::time_point start_;
    int checks_ = 0;
    std::shared_ptr<StreamLedger> ledger_;

  private:
    Clock::time_point now_ = start_;
    std::vector<std::unique_ptr<FrameCheck>> connections_;
    std::vector<std::uint32_t> next_stream_;
    std::vector<std::string> unchecked_;
    std::vector<std::size_t> refused_;
};

// Who is asking decides whose allowance a stream takes: whatever a stranger holds, from the
// workstation's own address, its /64 or elsewhere, a workstation's streams open, and the
// stranger's streams past the bound are refused while its connections stay.
TEST(StreamLedger, AStrangerNeverTakesAWorkstationsStreams) {
    const FrameLimits limits{
        .streams_per_address = 4, .streams_per_net64 = 6, .streams_per_listener = 8};
    struct Case {
        std::string name;
        // The stranger's connections: address and /64.
        std::vector<std::pair<std::string, std::string>> stranger;
        std::string workstation_address;
        std::string workstation_net64;
    };
    const Case cases[] = {
        {.name = "from the workstation's own address",
         .stranger = {{"127.0.0.1", ""}, {"127.0.0.1", ""}},
         .workstation_address = "127.0.0.1"},
        {.name = "from other addresses of the workstation's /64",
         .stranger = {{"fd00::1:1", "fd00::/64"},
                      {"fd00::1:2", "fd00::/64"},
                      {"fd00::1:3", "fd00::/64"}},
         .workstation_address = "fd00::2",
         .workstation_net64 = "fd00::/64"},
        {.name = "from many addresses elsewhere",
         .stranger = {{"192.0.2.1", ""}, {"192.0.2.2", ""}, {"192.0.2.3", ""}, {"192.0.2.4", ""}},
         .workstation_address = "198.51.100.1"},
    };
    for (const auto& c : cases) {
        Listener listener(limits);
        std::vector<std::size_t> stranger;
        int refused_stranger = 0;
        for (const auto& [address, net64] : c.stranger) {
            stranger.push_back(listener.connect(address, net64));
            EXPECT_EQ(listener.open(stranger.back(), 4), std::nullopt) << c.name;
            refused_stranger += int(listener.refused(stranger.back()));
        }
        EXPECT_GT(refused_stranger, 0) << c.name;
        listener.ledger_->take_cut_off();
        const auto workstation = listener.connect(c.workstation_address, c.workstation_net64);
        EXPECT_EQ(listener.open(workstation, 20, "good-a"), std::nullopt) << c.name;
        EXPECT_EQ(listener.open_streams(workstation), 20u) << c.name;
        EXPECT_EQ(listener.refused(workstation), 0u) << c.name;
        // Its calls without a token on its own connection count against it too.
        EXPECT_EQ(listener.open(workstation, 1), std::nullopt) << c.name;
        EXPECT_EQ(listener.open_streams(workstation), 21u) << c.name;
        EXPECT_EQ(listener.refused(workstation), 0u) << c.name;
        EXPECT_TRUE(listener.ledger_->take_cut_off().empty()) << c.name;
        // A call without a token on a new connection of its address meets the stranger's
        // bound, and holding nothing there it is served: the stranger's calls whose requests
        // have all been sent give way.
        const auto fresh = listener.connect(c.workstation_address, c.workstation_net64);
        EXPECT_EQ(listener.open(fresh, 1), std::nullopt) << c.name;
        EXPECT_EQ(listener.refused(fresh), 0u) << c.name;
        EXPECT_EQ(listener.open_streams(fresh), 1u) << c.name;
        for (const auto at : stranger) {
            EXPECT_EQ(listener.due(at), std::nullopt) << c.name;
        }
        EXPECT_EQ(listener.due(workstation), std::nullopt) << c.name;
    }
}

// Past a shared bound the holder with the most streams, finished calls included, at the level
// where it and the newcomer's holder differ, gives way: its oldest stream is reset, and the
// newcomer takes its place. Where the newcomer's own holder holds the most, the same holds within
// it. A newcomer whose own connection holds the most is refused; one whose holder holds nothing
// never is.
TEST(StreamLedger, TheHolderWithTheMostGivesWayToOneHoldingLess) {
    struct Holder {
        std::string address;
        std::string net64;
        int streams;
        std::string token;
        bool unfinished = true;
        // It comes from a standing address of a party (a workstation restarting, signing in).
        bool standing = false;
    };
    struct Case {
        std::string name;
        FrameLimits limits;
        std::vector<Holder> holders;
        // The newcomer: a new connection, or (`on` >= 0) the holder `on`'s own.
        Holder newcomer;
        int on = -1;
        // Whether it opened; streams of each holder reset for it.
        bool opened;
        std::vector<std::size_t> reset;
    };
    const FrameLimits listener_of_8{.streams_per_listener = 8};
    const FrameLimits net64_of_6{.streams_per_net64 = 6};
    const FrameLimits address_of_4{.streams_per_address = 4};
    const FrameLimits workstation_of_4{.streams_per_workstation = 4};
    const Case cases[] = {
        {.name = "the listener's: the /64 holding the most",
         .limits = listener_of_8,
         .holders = {{.address = "192.0.2.1", .streams = 6},
                     {.address = "192.0.2.2", .streams = 2}},
         .newcomer = {.address = "198.51.100.1", .streams = 1},
         .opened = true,
         .reset = {1, 0}},
        {.name = "the listener's: finished calls give way too",
         .limits = listener_of_8,
         .holders = {{.address = "192.0.2.1", .streams = 8, .unfinished = false}},
         .newcomer = {.address = "198.51.100.1", .streams = 1},
         .opened = true,
         .reset = {1}},
        {.name = "the listener's: every holder with one, a newcomer holding none",
         .limits = {.streams_per_listener = 4},
         .holders = {{.address = "192.0.2.1", .streams = 1},
                     {.address = "192.0.2.2", .streams = 1},
                     {.address = "fd00::1", .net64 = "fd00::/64", .streams = 1},
                     {.address = "192.0.2.4", .streams = 1, .unfinished = false}},
         .newcomer = {.address = "198.51.100.1", .streams = 1},
         .opened = true,
         .reset = {1, 0, 0, 0}},
        {.name = "the listener's: a newcomer whose address holds as many, on its heaviest "
                 "connection",
         .limits = listener_of_8,
         .holders = {{.address = "192.0.2.1", .streams = 4},
                     {.address = "192.0.2.2", .streams = 4}},
         .newcomer = {.address = "192.0.2.1", .streams = 1},
         .on = 0,
         .opened = false,
         .reset = {0, 0}},
        {.name = "the listener's: a newcomer whose address holds as many, on a new connection: "
                 "its own address's heaviest",
         .limits = listener_of_8,
         .holders = {{.address = "192.0.2.1", .streams = 4},
                     {.address = "192.0.2.2", .streams = 4}},
         .newcomer = {.address = "192.0.2.1", .streams = 1},
         .opened = true,
         .reset = {1, 0}},
        {.name = "the listener's: within the newcomer's own /64, the neighbour holding the most",
         .limits = listener_of_8,
         .holders = {{.address = "fd00::1", .net64 = "fd00::/64", .streams = 5},
                     {.address = "192.0.2.1", .streams = 3}},
         .newcomer = {.address = "fd00::2", .net64 = "fd00::/64", .streams = 1},
         .opened = true,
         .reset = {1, 0}},
        {.name = "the listener's: many addresses of one /64 against one address",
         .limits = listener_of_8,
         .holders = {{.address = "fd00::1", .net64 = "fd00::/64", .streams = 2},
                     {.address = "fd00::2", .net64 = "fd00::/64", .streams = 2},
                     {.address = "fd00::3", .net64 = "fd00::/64", .streams = 3},
                     {.address = "192.0.2.1", .streams = 1}},
         .newcomer = {.address = "192.0.2.1", .streams = 1},
         .opened = true,
         .reset = {0, 0, 1, 0}},
        {.name = "the listener's: a standing address is weighed as a network of its own, not with "
                 "its /64's strangers",
         .limits = listener_of_8,
         .holders = {{.address = "fd00::a", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "fd00::b", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "fd00::c", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "192.0.2.1", .streams = 3},
                     {.address = "192.0.2.2", .streams = 2}},
         .newcomer = {.address = "198.51.100.1", .streams = 1},
         .opened = true,
         .reset = {0, 0, 0, 1, 0}},
        {.name = "the listener's: workstations of one /64 signing in together take strangers' "
                 "places, not each other's",
         .limits = listener_of_8,
         .holders = {{.address = "fd00::a", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "fd00::b", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "fd00::c", .net64 = "fd00::/64", .streams = 1, .standing = true},
                     {.address = "fd01::1", .net64 = "fd01::/64", .streams = 2},
                     {.address = "fd02::1", .net64 = "fd02::/64", .streams = 2},
                     {.address = "fd03::1", .net64 = "fd03::/64", .streams = 1}},
         .newcomer = {.address = "fd00::d", .net64 = "fd00::/64", .streams = 1, .standing = true},
         .opened = true,
         .reset = {0, 0, 0, 1, 0, 0}},
        {.name = "a /64's: the address holding the most",
         .limits = net64_of_6,
         .holders = {{.address = "fd00::1", .net64 = "fd00::/64", .streams = 5},
                     {.address = "fd00::2", .net64 = "fd00::/64", .streams = 1}},
         .newcomer = {.address = "fd00::3", .net64 = "fd00::/64", .streams = 1},
         .opened = true,
         .reset = {1, 0}},
        {.name = "an address's: the connection holding the most",
         .limits = address_of_4,
         .holders = {{.address = "192.0.2.1", .streams = 3},
                     {.address = "192.0.2.1", .streams = 1}},
         .newcomer = {.address = "192.0.2.1", .streams = 1},
         .opened = true,
         .reset = {1, 0}},
        {.name = "an address's: not to the heaviest connection itself",
         .limits = address_of_4,
         .holders = {{.address = "192.0.2.1", .streams = 3},
                     {.address = "192.0.2.1", .streams = 1}},
         .newcomer = {.address = "192.0.2.1", .streams = 1},
         .on = 0,
         .opened = false,
         .reset = {0, 0}},
        {.name = "a workstation's: a thief's connection before the owner's",
         .limits = workstation_of_4,
         .holders = {{.address = "203.0.113.9", .streams = 4, .token = "good-a"}},
         .newcomer = {.address = "192.0.2.1", .streams = 1, .token = "good-a"},
         .opened = true,
         .reset = {1}},
        {.name = "a workstation's: not between two connections that differ by one",
         .limits = {.streams_per_workstation = 5},
         .holders = {{.address = "203.0.113.9", .streams = 3, .token = "good-a"},
                     {.address = "203.0.113.10", .streams = 2, .token = "good-a"}},
         .newcomer = {.token = "good-a"},
         .on = 1,
         .opened = false,
         .reset = {0, 0}},
        {.name = "a workstation's: a thief's finished calls give way too",
         .limits = workstation_of_4,
         .holders =
             {{.address = "203.0.113.9", .streams = 4, .token = "good-a", .unfinished = false}},
         .newcomer = {.address = "192.0.2.1", .streams = 1, .token = "good-a"},
         .opened = true,
         .reset = {1}},
        {.name = "an address's, which came to stand: a new channel there, beside a stranger's "
                 "connections from before",
         .limits = address_of_4,
         .holders = {{.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 2},
                     {.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 2}},
         .newcomer =
             {.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 1, .standing = true},
         .opened = true,
         .reset = {1, 0}},
        {.name = "an address's, which came to stand: the heaviest of its connections from "
                 "before and since",
         .limits = address_of_4,
         .holders =
             {{.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 1},
              {.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 3, .standing = true}},
         .newcomer = {.address = "fd00:0:5::1", .net64 = "fd00:0:5::/64", .streams = 1},
         .opened = true,
         .reset = {0, 1}},
        {.name = "a workstation's: its heaviest connection, to its own channel holding less",
         .limits = workstation_of_4,
         .holders =
             {{.address = "203.0.113.9", .streams = 3, .token = "good-a", .unfinished = false},
              {.address = "192.0.2.1", .streams = 1, .token = "good-a"}},
         .newcomer = {.token = "good-a"},
         .on = 1,
         .opened = true,
         .reset = {1, 0}},
    };
    for (const auto& c : cases) {
        Listener listener(c.limits);
        std::vector<std::size_t> at;
        for (const auto& h : c.holders) {
            at.push_back(listener.connect(h.address, h.net64, h.standing));
            ASSERT_EQ(listener.open(at.back(), h.streams, h.token, !h.unfinished), std::nullopt)
                << c.name;
            ASSERT_EQ(listener.open_streams(at.back()), std::size_t(h.streams)) << c.name;
            ASSERT_EQ(listener.refused(at.back()), 0u) << c.name;
        }
        const auto newcomer =
            c.on >= 0 ? at[std::size_t(c.on)]
                      : listener.connect(c.newcomer.address, c.newcomer.net64, c.newcomer.standing);
        const auto before = listener.open_streams(newcomer);
        EXPECT_EQ(listener.open(newcomer, 1, c.newcomer.token, false), std::nullopt) << c.name;
        EXPECT_EQ(listener.open_streams(newcomer), before + (c.opened ? 1 : 0)) << c.name;
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (at[i] == newcomer) {
                continue;
            }
            EXPECT_EQ(listener.refused(at[i]), c.reset[i]) << c.name << ", holder " << i;
            EXPECT_EQ(listener.open_streams(at[i]), c.holders[i].streams - c.reset[i])
                << c.name << ", holder " << i;
        }
        // Connections that gave way stay.
        EXPECT_TRUE(listener.ledger_->take_cut_off().empty() != (c.opened && !c.reset.empty()))
            << c.name;
        for (const auto i : at) {
            EXPECT_EQ(listener.due(i), std::nullopt) << c.name;
        }
    }
}

// The bytes of requests without a token the server has not answered are shared as the streams
// are: past a bound, the holder with the most (where it and the sender differ) has its stream
// holding bytes reset, an unfinished request first, the oldest first, its connection kept; a
// holder holding nothing is served, the sender holding the most gives up its own; a stream on
// which a workstation's token stands, and a request the server answered, weigh nothing.
TEST(StreamLedger, TheHolderOfTheMostRequestBytesWithoutATokenGivesWay) {
    constexpr int kFrame = 10'000;
    struct Holder {
        std::string address;
        std::string net64;
        std::string token;
        // Its streams, opened in this order, each with this many frames of request bytes.
        std::vector<int> frames;
        // Its first stream's last frame ends its request; the server began answering each.
        bool first_ended = false;
        bool answered = false;
    };
    struct Case {
        std::string name;
        FrameLimits limits;
        std::vector<Holder> holders;
        // The newcomer's one frame, on a new stream: of a new connection, or (`on` >= 0) the
        // holder `on`'s own.
        Holder newcomer;
        int on = -1;
        // Streams of each holder reset for it; the frames of request bytes held after.
        std::vector<std::size_t> reset;
        int held_after;
    };
    const FrameLimits listener_of_45{.request_bytes_per_listener = 45'000};
    const Case cases[] = {
        {.name = "the listener's: the network holding the most, to a newcomer holding nothing",
         .limits = listener_of_45,
         .holders = {{.address = "192.0.2.1", .frames = {3}},
                     {.address = "192.0.2.2", .frames = {1}}},
         .newcomer = {.address = "198.51.100.1"},
         .reset = {1, 0},
         .held_after = 2},
        {.name = "the listener's: of networks holding as much, one gives way, never the newcomer",
         .limits = listener_of_45,
         .holders = {{.address = "192.0.2.1", .frames = {2}},
                     {.address = "192.0.2.2", .frames = {2}}},
         .newcomer = {.address = "198.51.100.1"},
         .reset = {1, 0},
         .held_after = 3},
        {.name = "the listener's: an unfinished request before an older one ended",
         .limits = listener_of_45,
         .holders = {{.address = "192.0.2.1", .frames = {3, 1}, .first_ended = true}},
         .newcomer = {.address = "198.51.100.1"},
         .reset = {1},
         .held_after = 4},
        {.name = "the listener's: the sender holding the most gives up its own oldest",
         .limits = {.request_bytes_per_listener = 55'000},
         .holders = {{.address = "192.0.2.1", .frames = {2, 2}},
                     {.address = "192.0.2.2", .frames = {1}}},
         .newcomer = {.address = "192.0.2.1"},
         .on = 0,
         .reset = {1, 0},
         .held_after = 4},
        {.name = "a /64's: the address holding the most within it",
         .limits = {.request_bytes_per_net64 = 45'000},
         .holders = {{.address = "fd00::1", .net64 = "fd00::/64", .frames = {3}},
                     {.address = "fd00::2", .net64 = "fd00::/64", .frames = {1}},
                     {.address = "192.0.2.1", .frames = {4}}},
         .newcomer = {.address = "fd00::3", .net64 = "fd00::/64"},
         .reset = {1, 0, 0},
         .held_after = 6},
        {.name = "an address's: the connection holding the most",
         .limits = {.request_bytes_per_address = 45'000},
         .holders = {{.address = "192.0.2.1", .frames = {1, 2}},
                     {.address = "192.0.2.1", .frames = {1}},
                     {.address = "192.0.2.2", .frames = {4}}},
         .newcomer = {.address = "192.0.2.1"},
         .reset = {1, 0, 0},
         .held_after = 8},
        {.name = "a workstation's streams weigh nothing",
         .limits = {.request_bytes_per_listener = 35'000},
         .holders = {{.address = "192.0.2.1", .token = "good-a", .frames = {3, 2}},
                     {.address = "192.0.2.2", .frames = {1}}},
         .newcomer = {.address = "198.51.100.1"},
         .reset = {0, 0},
         .held_after = 2},
        {.name = "requests the server answered weigh nothing",
         .limits = {.request_bytes_per_listener = 35'000},
         .holders = {{.address = "192.0.2.1", .frames = {3, 2}, .answered = true},
                     {.address = "192.0.2.2", .frames = {1}}},
         .newcomer = {.address = "198.51.100.1"},
         .reset = {0, 0},
         .held_after = 2},
    };
    const auto data = [](std::uint32_t stream, bool end) {
        return frame(0x0, end ? 0x1 : 0x0, stream, kFrame);
    };
    for (const auto& c : cases) {
        Listener listener(c.limits);
        std::vector<std::size_t> at;
        for (const auto& h : c.holders) {
            at.push_back(listener.connect(h.address, h.net64));
            ASSERT_EQ(listener.open(at.back(), int(h.frames.size()), h.token, false), std::nullopt)
                << c.name;
            for (std::size_t s = 0; s < h.frames.size(); ++s) {
                const auto stream = std::uint32_t(2 * s + 1);
                for (int f = 0; f < h.frames[s]; ++f) {
                    const bool end = h.first_ended && s == 0 && f + 1 == h.frames[s];
                    ASSERT_EQ(listener.from_client(at.back(), data(stream, end)), std::nullopt)
                        << c.name;
                }
                if (h.answered) {
                    ASSERT_EQ(listener.begin_answer(at.back(), stream), std::nullopt) << c.name;
                }
            }
            ASSERT_EQ(listener.refused(at.back()), 0u) << c.name;
        }
        const auto newcomer = c.on >= 0 ? at[std::size_t(c.on)]
                                        : listener.connect(c.newcomer.address, c.newcomer.net64);
        const auto before = listener.open_streams(newcomer);
        ASSERT_EQ(listener.open(newcomer, 1, "", false), std::nullopt) << c.name;
        const auto stream = std::uint32_t(2 * before + 1);
        EXPECT_EQ(listener.from_client(newcomer, data(stream, false)), std::nullopt) << c.name;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const auto streams = c.holders[i].frames.size() + (at[i] == newcomer ? 1 : 0);
            EXPECT_EQ(listener.refused(at[i]), c.reset[i]) << c.name << ", holder " << i;
            EXPECT_EQ(listener.open_streams(at[i]), streams - c.reset[i])
                << c.name << ", holder " << i;
        }
        EXPECT_EQ(listener.ledger_->request_bytes(), c.held_after * kFrame) << c.name;
        // The connections that gave way stay, and are looked at for the resets they owe.
        for (const auto i : at) {
            EXPECT_EQ(listener.due(i), std::nullopt) << c.name;
        }
    }
}

// Within one address (a NAT address a workstation shares with a stranger), connections that ask
// again as soon as they are cut off do not take each other's places as fast as they ask: each, once
// cut off, asks as one holding a stream, however young its stream was. A new connection there
// holding nothing (a workstation's new channel) is served, and keeps its stream while they ask.
TEST(StreamLedger,
     WithinAnAddressAConnectionCutOffAsksAsOneHoldingAStreamAndANewcomerKeepsItsPlace) {
    const FrameLimits limits{.streams_per_address = 3};
    Listener listener(limits);
    const auto opens = [&](std::size_t at) { return listener.opens_one(at); };
    std::vector<std::size_t> flood;
    for (int i = 0; i < 5; ++i) {
        flood.push_back(listener.connect("fd00:0:5::1", "fd00:0:5::/64"));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(opens(flood[i]));
    }
    // The two holding nothing are served, a moment after the others came.
    EXPECT_TRUE(opens(flood[3]));
    EXPECT_TRUE(opens(flood[4]));
    EXPECT_EQ(listener.open_streams(flood[0]) + listener.open_streams(flood[1]), 0u);
    EXPECT_FALSE(opens(flood[0]));
    EXPECT_FALSE(opens(flood[1]));

    const auto signer = listener.connect("fd00:0:5::1", "fd00:0:5::/64");
    EXPECT_TRUE(opens(signer));
    for (int round = 0; round < 3; ++round) {
        for (const auto at : flood) {
            (void)opens(at);
        }
    }
    EXPECT_EQ(listener.open_streams(signer), 1u);
    EXPECT_EQ(listener.refused(signer), 0u);

    // Once it is long past, one cut off is a newcomer again.
    listener.wait(limits.gave_way_memory);
    EXPECT_TRUE(opens(flood[0]));
}

// Who holds a stream is read for as long as it lives: a stream, finished or not, is its
// workstation's only while a token of that workstation stands on its connection; a renewal there
// carries the connection's streams along, one on another connection does not. Once no token
// stands, the streams are their address's, and give way like any stranger's.
// Holders of one stream each past the listener's bound do not take each other's places
// for ever: one whose stream held its place a while and gave way asks as one holding a stream for
// a while, so a newcomer holding nothing is served and the one that gave way is refused; one cut
// off a moment after it came (an Authenticate) asks as a newcomer again.
TEST(StreamLedger, AHolderWhoseStreamHeldAWhileAndGaveWayDoesNotTakeAnothersPlaceAtOnce) {
    const FrameLimits limits{.streams_per_listener = 1};
    Listener listener(limits);
    const auto opens = [&](std::size_t at) { return listener.opens_one(at); };
    const auto a = listener.connect("192.0.2.1");
    const auto b = listener.connect("fd00::1", "fd00::/64");
    const auto c = listener.connect("198.51.100.1");

    // A stream cut off at once: its holder is a newcomer again, and so is the one it cut off.
    ASSERT_TRUE(opens(a));
    EXPECT_TRUE(opens(b));
    EXPECT_TRUE(opens(a));
    EXPECT_TRUE(opens(b));

    // b's has held its place a while when c comes: b gave way, and asks again in vain, from
    // another address of its /64 as well, while a holder new to the bound is served.
    listener.wait(2s);
    EXPECT_TRUE(opens(c));
    EXPECT_EQ(listener.open_streams(b), 0u);
    EXPECT_FALSE(opens(b));
    EXPECT_FALSE(opens(listener.connect("fd00::2", "fd00::/64")));
    EXPECT_TRUE(opens(listener.connect("203.0.113.1")));

    // Once it is long past, b is a newcomer again.
    listener.wait(limits.gave_way_memory);
    EXPECT_TRUE(opens(b));
}

// A stream that gave way is remembered for the holder that gave it up, at its own level: the
// address, and its /64 only where the /64 as a whole gave way. A neighbour's memory never refuses
// a new address of the /64, and no stranger's memory weighs on a workstation: its streams with
// its token, its calls without one on a connection where its token stands, and the streams its
// channel opened before its first call with the token, which become its own once that stands.
TEST(StreamLedger, AMemoryOfGivingWayWeighsOnlyOnTheHolderThatEarnedIt) {
    struct Holder {
        std::string address;
        std::string net64;
        int streams = 1;
    };
    struct Step {
        // A new connection from `address`, or (`on` >= 0) the connection `on` of those made so
        // far, holders first.
        std::string address;
        std::string net64;
        int on = -1;
        std::string token;
        bool opened;
        // Streams held without a token once it asked, and by the first holder's connection.
        int free;
        std::size_t first_holds;
    };
    struct Case {
        std::string name;
        FrameLimits limits;
        std::vector<Holder> holders;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {.name = "a neighbour's memory and a new address of the /64",
         .limits = {.streams_per_listener = 3},
         .holders = {{.address = "fd00::1", .net64 = "fd00::/64", .streams = 2},
                     {.address = "fd01::1", .net64 = "fd01::/64"}},
         // The /64 holds the most, and within it the neighbour, which gives way twice: its own
         // address is remembered, its /64 is not.
         .steps = {{.address = "fd00::2",
                    .net64 = "fd00::/64",
                    .opened = true,
                    .free = 3,
                    .first_holds = 1},
                   {.address = "fd00::3",
                    .net64 = "fd00::/64",
                    .opened = true,
                    .free = 3,
                    .first_holds = 0},
                   {.address = "fd00::1",
                    .net64 = "fd00::/64",
                    .opened = false,
                    .free = 3,
                    .first_holds = 0}}},
        {.name = "a stranger's memory at a workstation's own address",
         .limits = {.streams_per_listener = 1},
         .holders = {{.address = "192.0.2.1"}},
         .steps = {{.address = "198.51.100.1", .opened = true, .free = 1, .first_holds = 0},
                   {.address = "192.0.2.1",
                    .token = "good-a",
                    .opened = true,
                    .free = 1,
                    .first_holds = 0},
                   // Its call without a token beside its token, and a stranger's from its address.
                   {.on = 2, .opened = true, .free = 1, .first_holds = 0},
                   {.address = "192.0.2.1", .opened = false, .free = 1, .first_holds = 0}}},
        {.name = "a stream opened before the channel's first call with its token",
         .limits = {.streams_per_listener = 1},
         .holders = {{.address = "192.0.2.1"}},
         .steps = {{.on = 0, .token = "good-a", .opened = true, .free = 0, .first_holds = 2},
                   {.address = "198.51.100.1", .opened = true, .free = 1, .first_holds = 2}}},
    };
    for (const auto& c : cases) {
        Listener listener(c.limits);
        std::vector<std::size_t> at;
        for (const auto& h : c.holders) {
            at.push_back(listener.connect(h.address, h.net64));
            ASSERT_EQ(listener.open(at.back(), h.streams, "", false), std::nullopt) << c.name;
        }
        // Long enough for each to have held its place a while.
        listener.wait(2s);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const auto trace = c.name + ", step " + std::to_string(i);
            const auto asker = step.on >= 0 ? at[std::size_t(step.on)]
                                            : listener.connect(step.address, step.net64);
            at.push_back(asker);
            const auto before = listener.open_streams(asker);
            EXPECT_EQ(listener.open(asker, 1, step.token, false), std::nullopt) << trace;
            EXPECT_EQ(listener.open_streams(asker), before + (step.opened ? 1 : 0)) << trace;
            EXPECT_EQ(listener.ledger_->open_free(), step.free) << trace;
            EXPECT_EQ(listener.open_streams(at[0]), step.first_holds) << trace;
            listener.ledger_->take_cut_off();
        }
    }
}

TEST(StreamLedger, AStreamCountsAsItsWorkstationsOnlyWhileItsTokenStandsOnItsConnection) {
    struct Case {
        std::string name;
        bool finished;
        // Where the workstation renews its token before the first one ends: on the streams'
        // connection, or on another.
        bool renewed_there;
        bool renewed_elsewhere;
        // What the listener counts without a token once the first token has ended, and whether
        // the streams' connection gives way to a stranger holding nothing.
        int free;
        bool gives_way;
    };
    const Case cases[] = {
        {.name = "a thief's finished calls", .finished = true, .free = 3, .gives_way = true},
        {.name = "a thief's half-sent streams", .finished = false, .free = 3, .gives_way = true},
        {.name = "finished calls, the token renewed elsewhere",
         .finished = true,
         .renewed_elsewhere = true,
         .free = 3,
         .gives_way = true},
        {.name = "a dictation across its first token's end, renewed on its connection",
         .finished = false,
         .renewed_there = true,
         .free = 0,
         .gives_way = false},
        {.name = "finished calls, renewed on their connection",
         .finished = true,
         .renewed_there = true,
         .free = 0,
         .gives_way = false},
    };
    for (const auto& c : cases) {
        Listener listener({.streams_per_workstation = 8, .streams_per_listener = 4});
        const auto streams = listener.connect("203.0.113.9");
        ASSERT_EQ(listener.open(streams, 3, "ends-a", c.finished), std::nullopt) << c.name;
        listener.wait(Listener::kTokenLife / 2);
        const auto elsewhere = listener.connect("192.0.2.1");
        if (c.renewed_there) {
            ASSERT_EQ(listener.open(streams, 1, "good-a"), std::nullopt) << c.name;
            ASSERT_EQ(listener.answer_last(streams), std::nullopt) << c.name;
        }
        if (c.renewed_elsewhere) {
            ASSERT_EQ(listener.open(elsewhere, 1, "good-a"), std::nullopt) << c.name;
        }
        listener.wait(Listener::kTokenLife / 2 + 1s);
        for (const auto at : {streams, elsewhere}) {
            ASSERT_EQ(listener.due(at), std::nullopt) << c.name;
        }
        EXPECT_EQ(listener.ledger_->open_free(), c.free) << c.name;
        // A stranger's stream fills the listener's 4 where the streams are strangers' too, and a
        // newcomer holding nothing takes the place of the oldest of the heaviest.
        const auto stranger = listener.connect("198.51.100.7");
        ASSERT_EQ(listener.open(stranger, 1), std::nullopt) << c.name;
        const auto newcomer = listener.connect("198.51.100.200");
        ASSERT_EQ(listener.open(newcomer, 1, "", false), std::nullopt) << c.name;
        EXPECT_EQ(listener.open_streams(newcomer), 1u) << c.name;
        EXPECT_EQ(listener.refused(streams), c.gives_way ? 1u : 0u) << c.name;
        EXPECT_EQ(listener.open_streams(streams), c.gives_way ? 2u : 3u) << c.name;
        EXPECT_EQ(listener.refused(stranger), 0u) << c.name;
    }
}

// A thief holding the workstation's token spreads finished calls thinly over many connections,
// each within the margin of two of the owner's: the owner's connection, carrying the newer token
// the workstation renewed, is served, the thief's connections giving way heaviest first; the
// thief's connections never take the owner's streams.
TEST(StreamLedger, TheConnectionCarryingAWorkstationsNewestTokenNeverGivesWayToAnOlderOne) {
    Listener listener({.streams_per_workstation = 8});
    std::vector<std::size_t> thief;
    for (int i = 0; i < 4; ++i) {
        thief.push_back(listener.connect("198.51.100." + std::to_string(10 + i)));
        ASSERT_EQ(listener.open(thief.back(), 2, "ends-a"), std::nullopt);
    }
    listener.wait(1s);
    const auto owner = listener.connect("203.0.113.9");
    ASSERT_EQ(listener.open(owner, 6, "good-a", false), std::nullopt);
    EXPECT_EQ(listener.open_streams(owner), 6u);
    EXPECT_EQ(listener.refused(owner), 0u);
    std::size_t thiefs = 0;
    std::size_t cut = 0;
    for (const auto at : thief) {
        thiefs += listener.open_streams(at);
        cut += listener.refused(at);
    }
    EXPECT_EQ(thiefs, 2u);
    EXPECT_EQ(cut, 6u);
    // Spread over the thief's connections, heaviest first: none left holding both of its two
    // while another holds none.
    for (const auto at : thief) {
        EXPECT_LE(listener.open_streams(at), 1u);
    }

    // The thief opens again on a connection of its own: the owner's streams stay the owner's.
    ASSERT_EQ(listener.open(thief[0], 3, "ends-a"), std::nullopt);
    EXPECT_EQ(listener.open_streams(owner), 6u);
    EXPECT_EQ(listener.refused(owner), 0u);
}

TEST(StreamLedger, AWorkstationIsBoundedByItsStreamsNotByAnOpeningRate) {
    Listener listener(FrameLimits{.open_burst = 2, .opens_per_second = 1});
    const auto first = listener.connect("192.0.2.1");
    const auto second = listener.connect("192.0.2.2");
    // Thousands of calls one after another, over two addresses: none waits.
    for (int i = 0; i < 1000; ++i) {
        const auto at = i % 2 == 0 ? first : second;
        EXPECT_EQ(listener.open(at, 1, "good-a"), std::nullopt);
        ASSERT_FALSE(listener.waits(at));
        EXPECT_EQ(listener.answer_last(at), std::nullopt);
    }
    // 1,000 calls, one token check.
    EXPECT_EQ(listener.checks(), 1);
    // Calls at once: 32 a connection, 64 for the workstation over all its connections.
    EXPECT_EQ(listener.open(first, 33, "good-a"), std::nullopt);
    EXPECT_EQ(listener.open(second, 32, "good-a"), std::nullopt);
    EXPECT_EQ(listener.open_streams(first), 32u);
    EXPECT_EQ(listener.open_streams(second), 32u);
    EXPECT_EQ(listener.refused(first), 1u);
    // Past the 64, a connection of its own holding less takes the place of the heaviest's oldest
    // call: the workstation still holds 64.
    const auto third = listener.connect("192.0.2.3");
    EXPECT_EQ(listener.open(third, 1, "good-a"), std::nullopt);
    EXPECT_EQ(listener.refused(third), 0u);
    EXPECT_EQ(listener.refused(first) + listener.refused(second), 2u);
    EXPECT_EQ(
        listener.open_streams(first) + listener.open_streams(second) + listener.open_streams(third),
        64u);
    EXPECT_EQ(listener.open(third, 1, "good-b"), std::nullopt);
    EXPECT_EQ(listener.open_streams(third), 2u);
}

// A token not cached yet is checked at once while the listener's checks last, so a workstation's
// first call with a new token is not held behind a flood from its own address; past them it is
// checked once its stream has an opening without a token, so made-up tokens cost the gate no more
// than those checks. Answers are kept.
TEST(StreamLedger, ATokenNotCachedYetIsCheckedWithinBounds) {
    Listener listener(FrameLimits{.token_check_burst = 2,
                                  .token_checks_per_second = 1,
                                  .open_burst = 3,
                                  .opens_per_second = 1,
                                  .new_channel_calls = 0});
    const auto stranger = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(stranger, 1, "made-up-1"), std::nullopt);
    EXPECT_EQ(listener.open(stranger, 1, "made-up-2"), std::nullopt);
    EXPECT_EQ(listener.checks(), 2);
    // The checks are spent: the next one is checked after it took an opening.
    EXPECT_EQ(listener.open(stranger, 1, "made-up-3"), std::nullopt);
    EXPECT_EQ(listener.checks(), 3);
    EXPECT_EQ(listener.open(stranger, 1, "made-up-4"), std::nullopt);
    EXPECT_TRUE(listener.waits(stranger));
    EXPECT_EQ(listener.checks(), 3);
    // A second later the workstation sharing the stranger's address is checked at once, and
    // served while the stranger waits.
    listener.wait(1s);
    const auto workstation = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(workstation, 1, "good-w"), std::nullopt);
    EXPECT_FALSE(listener.waits(workstation));
    EXPECT_EQ(listener.open(workstation, 10, "good-w"), std::nullopt);
    EXPECT_EQ(listener.open_streams(workstation), 11u);
    EXPECT_EQ(listener.checks(), 4);
    // A token refused is cached as such, and is not checked again.
    const auto again = listener.connect("192.0.2.9");
    EXPECT_EQ(listener.open(again, 3, "made-up-1"), std::nullopt);
    EXPECT_EQ(listener.checks(), 4);
    EXPECT_EQ(listener.open_streams(again), 3u);
}

// Once half of the listener's checks are spent, a token from an address whose checks keep
// failing waits its turn, and one from an address new to the listener, whose checks have not
// failed, is checked at once: made-up tokens wait behind a workstation's real one.
TEST(StreamLedger, ATokenFromAnAddressWhoseChecksFailWaits) {
    Listener listener(FrameLimits{.token_check_burst = 4,
                                  .token_checks_per_second = 1,
                                  .listener_open_burst = 3,
                                  .listener_opens_per_second = 1});
    const auto failing = listener.connect("198.51.100.1");
    EXPECT_EQ(listener.open(failing, 1, "made-up-1"), std::nullopt);
    EXPECT_EQ(listener.open(failing, 1, "made-up-2"), std::nullopt);
    const auto other = listener.connect("198.51.100.2");
    EXPECT_EQ(listener.open(other, 1, "made-up-3"), std::nullopt);
    EXPECT_EQ(listener.checks(), 3);
    // One check is left, and no opening: the failing address's next token waits for one.
    EXPECT_EQ(listener.open(failing, 1, "made-up-4"), std::nullopt);
    EXPECT_TRUE(listener.waits(failing));
    EXPECT_EQ(listener.checks(), 3);
    const auto workstation = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.open(workstation, 1, "good-w"), std::nullopt);
    EXPECT_FALSE(listener.waits(workstation));
    EXPECT_EQ(listener.open_streams(workstation), 1u);
    EXPECT_EQ(listener.checks(), 4);
}

// The order in which waiting connections get their openings: the longest waiting first, a
// settled and light one up to a second ahead, never a young or busy one left behind for ever.
TEST(StreamLedger, WaitingConnectionsTakeTurnsWithinABound) {
    Listener listener(FrameLimits{.listener_open_burst = 1, .listener_opens_per_second = 2});
    std::vector<std::size_t> settled;
    for (int i = 0; i < 6; ++i) {
        settled.push_back(listener.connect("192.0.2." + std::to_string(i + 1)));
    }
    listener.wait(20s);
    EXPECT_EQ(listener.open(settled[0], 1), std::nullopt);
    const auto young = listener.connect("198.51.100.1");
    EXPECT_EQ(listener.open(young, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(young));
    // Settled connections keep asking, one every 250 ms, faster than the listener's rate: the
    // young connection is still let through, behind only those that asked within a second after
    // it, at two a second.
    std::optional<Clock::time_point> young_through;
    for (int tick = 0; tick < 40 && !young_through; ++tick) {
        const auto at = settled[std::size_t(tick) % settled.size()];
        if (!listener.waits(at)) {
            EXPECT_EQ(listener.open(at, 1), std::nullopt);
        }
        listener.wait(250ms);
        for (const auto through : listener.let_through()) {
            if (through == young) {
                young_through = listener.now();
            }
        }
    }
    ASSERT_TRUE(young_through.has_value());
    EXPECT_LE(*young_through - listener.start_, 20s + 3s);
}

// A stream that waits as long as the hold limit is refused; its connection stays and goes on.
TEST(StreamLedger, AStreamWaitingTooLongIsRefusedAndItsConnectionStays) {
    Listener listener(FrameLimits{
        .open_burst = 1, .opens_per_second = 1, .hold_limit = 5s, .new_channel_calls = 0});
    const auto connection = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.open(connection, 1), std::nullopt);
    EXPECT_EQ(listener.open(connection, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(connection));
    // What the client sends meanwhile waits too, and goes on once the stream is refused.
    EXPECT_EQ(listener.open(connection, 1, "good-a"), std::nullopt);
    listener.wait(5s);
    EXPECT_EQ(listener.due(connection), std::nullopt);
    EXPECT_FALSE(listener.waits(connection));
    EXPECT_EQ(listener.refused(connection), 1u);
    EXPECT_EQ(listener.open_streams(connection), 2u);
}

// A connection that alone took more than one connection's worth of the client's allowance does
// not wait for the next token: it is closed, and the client's other connections wait.
TEST(StreamLedger, AConnectionThatSpentTheAllowanceAloneIsClosedNotHeld) {
    Listener listener(FrameLimits{.open_burst = 40, .opens_per_second = 1, .new_channel_calls = 0});
    const auto flood = listener.connect("127.0.0.1");
    const auto other = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.reset(flood, 40, false), std::nullopt);
    EXPECT_EQ(listener.open(flood, 1), kOpenedTooFast);
    EXPECT_EQ(listener.open(other, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(other));
}

// A flood that shares out the client's rate over several connections, each with its share, is
// not light, however long its connections last: it neither goes first nor resets past the
// client's allowance.
TEST(StreamLedger, AFloodSpreadOverConnectionsGetsNoStanding) {
    Listener listener(FrameLimits{.reset_burst = 10, .resets_per_second = 4});
    std::vector<std::size_t> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(listener.connect("127.0.0.1"));
    }
    std::optional<std::string_view> fault;
    for (int second = 0; second < 20 && !fault; ++second) {
        for (const auto at : flood) {
            if (!fault) {
                fault = listener.reset(at, 2, true);
            }
        }
        listener.wait(1s);
    }
    EXPECT_EQ(fault, kResets);
}

// Many addresses, each within its own allowance, share the listener's: past it, their streams
// wait and are let through a client at a time, a settled workstation's first.
// Within an address connections take turns for openings, the one given an opening least lately
// first: a workstation's new channel is not behind a local program's busy connections.
TEST(StreamLedger, ConnectionsOfOneAddressTakeTurnsLeastLatelyServedFirst) {
    Listener listener(FrameLimits{.open_burst = 4, .opens_per_second = 1, .new_channel_calls = 0});
    std::vector<std::size_t> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(listener.connect("127.0.0.1"));
    }
    EXPECT_EQ(listener.open(busy[0], 2), std::nullopt);
    EXPECT_EQ(listener.open(busy[1], 2), std::nullopt);
    // The address's openings are spent: every new stream waits, the busy ones first.
    EXPECT_EQ(listener.open(busy[0], 1), std::nullopt);
    EXPECT_EQ(listener.open(busy[1], 1), std::nullopt);
    listener.wait(100ms);
    const auto owner = listener.connect("127.0.0.1");
    EXPECT_EQ(listener.open(owner, 1, "", false), std::nullopt);
    EXPECT_TRUE(listener.waits(owner));
    std::vector<std::size_t> order;
    for (int second = 0; second < 3; ++second) {
        listener.wait(1s);
        for (const auto at : listener.let_through()) {
            order.push_back(at);
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), owner);
}

TEST(StreamLedger, TheListenersOpeningsAreSharedInTurn) {
    Listener listener(FrameLimits{.listener_open_burst = 2, .listener_opens_per_second = 1});
    const auto workstation = listener.connect("192.0.2.1");
    listener.wait(20s);
    std::vector<std::size_t> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(listener.connect("198.51.100." + std::to_string(i + 1)));
        EXPECT_EQ(listener.open(flood.back(), 1), std::nullopt);
    }
    EXPECT_FALSE(listener.waits(flood[0]));
    EXPECT_FALSE(listener.waits(flood[1]));
    EXPECT_TRUE(listener.waits(flood[2]));
    EXPECT_EQ(listener.open(workstation, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(workstation));
    // A client whose own allowance is whole waits as well while others wait for the listener.
    const auto late = listener.connect("198.51.100.9");
    EXPECT_EQ(listener.open(late, 1), std::nullopt);
    std::vector<std::size_t> order;
    for (int second = 0; second < 4; ++second) {
        listener.wait(1s);
        for (const auto at : listener.let_through()) {
            order.push_back(at);
        }
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{workstation, flood[2], flood[3], late}));
    // All through: a new stream opens at once again when the listener has a token.
    listener.wait(1s);
    EXPECT_EQ(listener.open(flood[0], 1), std::nullopt);
    EXPECT_FALSE(listener.waits(flood[0]));
}

// Openings go by turns of /64s before addresses: a /64 whose addresses wait by the dozen is let
// through one stream a round, as is another /64's one address that came to wait after them all.
TEST(StreamLedger, WaitingConnectionsTakeTurnsBySlash64ThenAddress) {
    Listener listener(FrameLimits{.listener_open_burst = 1, .listener_opens_per_second = 1});
    const auto first = listener.connect("198.51.100.1");
    EXPECT_EQ(listener.open(first, 1), std::nullopt);
    EXPECT_FALSE(listener.waits(first));
    std::vector<std::size_t> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(listener.connect("fd00:1::" + std::to_string(i + 1), "fd00:1::/64"));
        EXPECT_EQ(listener.open(busy.back(), 1), std::nullopt);
        EXPECT_TRUE(listener.waits(busy.back()));
    }
    listener.wait(100ms);
    const auto other = listener.connect("fd00:2::1", "fd00:2::/64");
    EXPECT_EQ(listener.open(other, 1), std::nullopt);
    EXPECT_TRUE(listener.waits(other));
    std::vector<std::size_t> order;
    for (int second = 0; second < 5; ++second) {
        listener.wait(1s);
        for (const auto at : listener.let_through()) {
            order.push_back(at);
        }
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{busy[0], other, busy[1], busy[2], busy[3]}));
}

// A connection from a standing address (a workstation restarting signs in on a new channel) opens
// its streams without a token at its address's rate only: it waits neither for the /64's and the
// listener's openings that strangers spend, nor behind a stranger of its /64 waiting, and what
// it opens costs its /64 no turn.
TEST(StreamLedger, AStandingAddressOpensAtItsOwnRateOnly) {
    const auto t0 = Clock::now();
    StreamLedger ledger(
        FrameLimits{.open_burst = 1,
                    .opens_per_second = 1,
                    .listener_open_burst = 1,
                    .listener_opens_per_second = 1,
                    .new_channel_calls = 0},
        [](std::string_view) { return std::optional<TokenOwner>(); }, t0);
    const auto seat = [&](const std::string& address, const std::string& net64, std::uint64_t id) {
        auto made = ledger.seat(address, net64, t0);
        made->owner = id;
        return made;
    };
    const auto flood = seat("fd00:3::1", "fd00:3::/64", 1);
    EXPECT_EQ(ledger.take_opening(*flood, t0), true);
    const auto neighbour = seat("fd00:1::7", "fd00:1::/64", 2);
    const auto far = seat("fd00:2::1", "fd00:2::/64", 3);
    EXPECT_EQ(ledger.take_opening(*neighbour, t0 + 1ms), false);
    EXPECT_EQ(ledger.take_opening(*far, t0 + 2ms), false);
    const auto restarting = seat("fd00:1::5", "fd00:1::/64", 4);
    EXPECT_EQ(ledger.take_opening(*restarting, t0 + 3ms, /*own_rate=*/true), true);
    // Its address's own rate still holds it: the next waits for it, and no listener's opening.
    const auto again = seat("fd00:1::5", "fd00:1::/64", 5);
    EXPECT_EQ(ledger.take_opening(*again, t0 + 4ms, /*own_rate=*/true), false);
    EXPECT_EQ(ledger.let_through(t0 + 500ms), std::vector<std::uint64_t>{});
    // A second on, it goes at its address's rate, and the listener's opening to its neighbour,
    // the first to wait of /64s not served.
    EXPECT_EQ(ledger.let_through(t0 + 1s + 4ms), (std::vector<std::uint64_t>{5, 2}));
    EXPECT_TRUE(ledger.waiting());
}

// Connections of one local address, each known by its owner's id, kept for the test's length.
struct LocalSeats {
    std::shared_ptr<Seat> operator()(std::uint64_t id) {
        made.push_back(ledger.seat("127.0.0.1", "", at));
        made.back()->owner = id;
        return made.back();
    }

    StreamLedger& ledger;
    Clock::time_point at;
    std::vector<std::shared_ptr<Seat>> made{};
};

// A standing address's openings are its own, and its waiting connections take them by turns, the
// connection served least lately first: a connection opening again at once gets no second before
// another gets its first, and a program at a workstation's address reopening streams on many
// connections at once is not ahead of the workstation's new channel.
TEST(StreamLedger, AStandingAddresssConnectionsTakeItsOpeningsByTurns) {
    struct Case {
        std::string name;
        int program;
    };
    const Case cases[] = {
        {.name = "a connection opening again at once", .program = 1},
        {.name = "a program reopening at once on many connections", .program = 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        StreamLedger ledger(
            FrameLimits{.open_burst = c.program, .opens_per_second = 1, .new_channel_calls = 0},
            [](std::string_view) { return std::optional<TokenOwner>(); }, t0);
        LocalSeats seat{.ledger = ledger, .at = t0};
        for (int i = 1; i <= c.program; ++i) {
            EXPECT_EQ(ledger.take_opening(*seat(i), t0, /*own_rate=*/true), true);
        }
        for (int i = 0; i < c.program; ++i) {
            EXPECT_EQ(ledger.take_opening(*seat.made[i], t0 + 1ms, /*own_rate=*/true), false);
        }
        constexpr std::uint64_t kWorkstation = 100;
        EXPECT_EQ(ledger.take_opening(*seat(kWorkstation), t0 + 2ms, /*own_rate=*/true), false);
        EXPECT_EQ(ledger.let_through(t0 + 1s + 2ms), std::vector<std::uint64_t>{kWorkstation});
        // Then the one served least lately.
        EXPECT_EQ(ledger.let_through(t0 + 2s + 2ms), std::vector<std::uint64_t>{1});
    }
}

// An address's openings are shared by connection: a new channel's first calls (an enrolment,
// then its sign-in) go before a program at its address asking again at once on many connections,
// at every address, standing or not: past the address's rate only while its debt is under a
// second of it and none of the address's calls waits, else first in line; after them, by turns.
TEST(StreamLedger, ANewChannelsFirstCallsGoBeforeTheConnectionsThatSpentTheOpenings) {
    for (const bool standing : {true, false}) {
        SCOPED_TRACE(standing ? "at a standing address" : "at an address where none stood");
        const auto t0 = Clock::now();
        constexpr int kProgram = 20;
        StreamLedger ledger(
            FrameLimits{.open_burst = kProgram, .opens_per_second = 1, .new_channel_calls = 3},
            [](std::string_view) { return std::optional<TokenOwner>(); }, t0);
        LocalSeats seat{.ledger = ledger, .at = t0};
        // The program's connections, each past a new channel's first calls, spend the address's
        // openings and ask again at once.
        for (int i = 1; i <= kProgram; ++i) {
            auto program = seat(i);
            program->opened = 3;
            EXPECT_EQ(ledger.take_opening(*program, t0, standing), true);
        }
        for (int i = 0; i < kProgram; ++i) {
            EXPECT_EQ(ledger.take_opening(*seat.made[i], t0 + 1ms, standing), false);
        }
        // A workstation's new channel: its first call does not pass the calls waiting, but goes
        // first among them.
        constexpr std::uint64_t kWorkstation = 100;
        const auto workstation = seat(kWorkstation);
        EXPECT_EQ(ledger.take_opening(*workstation, t0 + 2ms, standing), false);
        EXPECT_EQ(ledger.let_through(t0 + 500ms), std::vector<std::uint64_t>{});
        EXPECT_EQ(ledger.let_through(t0 + 1s + 2ms), std::vector<std::uint64_t>{kWorkstation});
        // So do its second and third, a newcomer's still.
        for (const auto at : {t0 + 1s + 3ms, t0 + 2s + 3ms}) {
            EXPECT_EQ(ledger.take_opening(*workstation, at, standing), false);
            EXPECT_EQ(ledger.let_through(at + 1s), std::vector<std::uint64_t>{kWorkstation});
        }
        // Its fourth takes its turn as theirs do: behind the one served least lately.
        EXPECT_EQ(ledger.take_opening(*workstation, t0 + 3s + 5ms, standing), false);
        EXPECT_EQ(ledger.let_through(t0 + 4s + 5ms), std::vector<std::uint64_t>{1});
    }
}

// A new channel's first call is its address's like any other: a stranger opening a connection for
// each call, at any address, starts them at the address's rate and a second of debt past it, and
// the rest wait their turn, however many connections it opens.
TEST(StreamLedger, ANewChannelsFirstCallIsChargedToItsAddress) {
    for (const bool standing : {true, false}) {
        SCOPED_TRACE(standing ? "at a standing address" : "at an address where none stood");
        const auto t0 = Clock::now();
        StreamLedger ledger(
            FrameLimits{.open_burst = 1, .opens_per_second = 1, .new_channel_calls = 1},
            [](std::string_view) { return std::optional<TokenOwner>(); }, t0);
        LocalSeats seat{.ledger = ledger, .at = t0};
        // The address's opening, then a second of debt; then each waits.
        EXPECT_EQ(ledger.take_opening(*seat(1), t0, standing), true);
        EXPECT_EQ(ledger.take_opening(*seat(2), t0, standing), true);
        EXPECT_EQ(ledger.take_opening(*seat(3), t0, standing), false);
        EXPECT_EQ(ledger.take_opening(*seat(4), t0, standing), false);
        EXPECT_EQ(ledger.let_through(t0 + 1s + 1ms), std::vector<std::uint64_t>{});
        EXPECT_EQ(ledger.let_through(t0 + 2s + 1ms), std::vector<std::uint64_t>{3});
        EXPECT_EQ(ledger.let_through(t0 + 3s + 1ms), std::vector<std::uint64_t>{4});
    }
}

// Answers a client's windows hold back each keep a thread and their bytes in the transport: a few
// are held back now and then, many are closed, the flood's before a workstation's.
// A connection the ledger has let go (cut off while another asked) may read one more new stream
// before it is closed: that stream is refused, never queued among the waiting, where its seat
// would stay once the connection has gone.
TEST(StreamLedger, AConnectionLetGoIsNeverQueuedForAnOpening) {
    const auto now = Clock::now();
    StreamLedger ledger(
        FrameLimits{.open_burst = 1, .opens_per_second = 1},
        [](std::string_view) { return std::optional<TokenOwner>(); }, now);
    const auto seat = ledger.seat("198.51.100.1", "", now);
    EXPECT_EQ(ledger.take_opening(*seat, now), true);
    ledger.leave(*seat);
    EXPECT_FALSE(ledger.take_opening(*seat, now).has_value());
    EXPECT_FALSE(ledger.waiting());
}

TEST(StreamLedger, AnswersHeldBackByWindowsAreBounded) {
    Listener listener(
        FrameLimits{.blocked_answers_per_address = 4, .blocked_answers_per_listener = 6});
    const auto first = listener.connect("198.51.100.1");
    const auto second = listener.connect("198.51.100.2");
    const auto workstation = listener.connect("192.0.2.1");
    for (const auto at : {first, second}) {
        EXPECT_EQ(listener.open(at, 3), std::nullopt);
        EXPECT_EQ(listener.answer_into_closed_window(at, 3), std::nullopt);
    }
    EXPECT_TRUE(listener.ledger_->take_cut_off().empty());
    // One more answer held back passes the listener's bound: a client holding back the most
    // loses a connection, not the workstation.
    EXPECT_EQ(listener.open(workstation, 1), std::nullopt);
    EXPECT_EQ(listener.answer_into_closed_window(workstation, 1), std::nullopt);
    EXPECT_FALSE(listener.ledger_->take_cut_off().empty());
    EXPECT_NE(listener.due(first).has_value(), listener.due(second).has_value());
    EXPECT_EQ(listener.due(workstation), std::nullopt);
    // One connection holding back more than a client may is closed itself.
    const auto greedy = listener.connect("203.0.113.9");
    EXPECT_EQ(listener.open(greedy, 5), std::nullopt);
    EXPECT_EQ(listener.answer_into_closed_window(greedy, 5),
              "the most answers held back by a client's windows while it held back more than any "
              "client does");
}

TEST(StreamLedger, ResetsOfManyClientsAreBoundedForTheListener) {
    // 200 addresses each resetting within its own allowance, by its own hand and the server's;
    // the listener's openings are not what is measured here.
    const FrameLimits limits{.listener_open_burst = 100'000};
    Listener listener(limits);
    int allowed = 0;
    int closed = 0;
    int closed_when_picked = 0;
    std::vector<std::size_t> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(listener.connect("127.0.0." + std::to_string(i)));
    }
    for (int round = 0; round < 9; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i] == SIZE_MAX) {
                continue;
            }
            for (int n = 0; n < 10; ++n) {
                if (const auto fault = listener.reset(clients[i], 1, n % 2 == 0)) {
                    EXPECT_EQ(*fault, kMostResets);
                    ++closed;
                    clients[i] = SIZE_MAX;
                    break;
                }
                ++allowed;
            }
            if (!listener.ledger_->take_cut_off().empty()) {
                for (auto& other : clients) {
                    if (other != SIZE_MAX && listener.due(other)) {
                        other = SIZE_MAX;
                        ++closed;
                        ++closed_when_picked;
                    }
                }
            }
        }
    }
    // Past the listener's burst, every reset let through costs a client holding more a
    // connection, or is among a burst of cancelled calls of its address: here the addresses after
    // the first hundred, which spent the burst.
    EXPECT_LE(allowed, limits.listener_reset_burst + closed_when_picked +
                           limits.cancels_at_once * (int(clients.size()) - 100));
    EXPECT_GE(closed, 190);
}

// Past the listener's resets the client holding the most resets lately gives way, where it and
// the asker's differ, and a newcomer that cancelled a call keeps its connection: whether the
// flood's connections are alive, were just closed or came back, the flood's address holds what
// they reset, and its connection is the one closed once it resets again.
TEST(StreamLedger, PastTheListenersResetsTheFloodGivesWayNeverANewcomer) {
    enum class Flood { Alive, Closed, BackFresh };
    using Place = std::pair<std::string, std::string>;
    struct Case {
        std::string name;
        Flood flood;
        // The flood's connections, each resetting its share of the listener's resets.
        std::vector<Place> flood_at;
        Place newcomer_at;
    };
    const std::vector<Place> one_address = {{"198.51.100.7", ""}, {"198.51.100.7", ""}};
    const std::vector<Place> one64 = {{"fd00:1::1", "fd00:1::/64"},
                                      {"fd00:1::2", "fd00:1::/64"},
                                      {"fd00:1::3", "fd00:1::/64"},
                                      {"fd00:1::4", "fd00:1::/64"}};
    const Case cases[] = {
        {.name = "beside the flood",
         .flood = Flood::Alive,
         .flood_at = one_address,
         .newcomer_at = {"192.0.2.1", ""}},
        {.name = "the flood's connections just closed",
         .flood = Flood::Closed,
         .flood_at = one_address,
         .newcomer_at = {"192.0.2.1", ""}},
        {.name = "the flood's connections back fresh",
         .flood = Flood::BackFresh,
         .flood_at = one_address,
         .newcomer_at = {"192.0.2.1", ""}},
        {.name = "a /64's flood just closed, from another /64",
         .flood = Flood::Closed,
         .flood_at = one64,
         .newcomer_at = {"fd00:2::1", "fd00:2::/64"}},
        {.name = "a /64's flood back fresh, from another address of that /64",
         .flood = Flood::BackFresh,
         .flood_at = one64,
         .newcomer_at = {"fd00:1::99", "fd00:1::/64"}},
        {.name = "the flood's connections just closed, at the flood's own address",
         .flood = Flood::Closed,
         .flood_at = one_address,
         .newcomer_at = {"198.51.100.7", ""}},
    };
    const FrameLimits limits{.listener_reset_burst = 20};
    for (const auto& c : cases) {
        Listener listener(limits);
        std::vector<std::size_t> flood;
        for (const auto& [address, net64] : c.flood_at) {
            flood.push_back(listener.connect(address, net64));
        }
        for (const auto at : flood) {
            EXPECT_EQ(listener.reset(at, limits.listener_reset_burst / int(flood.size()), false),
                      std::nullopt)
                << c.name;
        }
        if (c.flood != Flood::Alive) {
            for (const auto at : flood) {
                listener.close(at);
            }
            flood.clear();
        }
        if (c.flood == Flood::BackFresh) {
            flood.push_back(listener.connect(c.flood_at[0].first, c.flood_at[0].second));
        }
        // A workstation signing in: its early Watch cancelled, then its next call.
        const auto newcomer = listener.connect(c.newcomer_at.first, c.newcomer_at.second);
        EXPECT_EQ(listener.reset(newcomer, 1, false), std::nullopt) << c.name;
        const auto closed = [&] {
            int count = 0;
            for (const auto at : std::exchange(flood, {})) {
                if (const auto fault = listener.due(at)) {
                    EXPECT_EQ(*fault, kMostResets) << c.name;
                    ++count;
                } else {
                    flood.push_back(at);
                }
            }
            return count;
        };
        // A connection alive that reset is closed for it; one that came back and reset nothing
        // yet is not.
        EXPECT_EQ(closed(), c.flood == Flood::Alive ? 1 : 0) << c.name;
        EXPECT_EQ(listener.open(newcomer, 1), std::nullopt) << c.name;
        EXPECT_EQ(listener.due(newcomer), std::nullopt) << c.name;
        // The flood comes back and resets again: its address, which reset the most, gives way to
        // the newcomer's next cancelled call.
        const auto back = listener.connect(c.flood_at[0].first, c.flood_at[0].second);
        flood.push_back(back);
        EXPECT_EQ(listener.reset(back, 4, false), std::nullopt) << c.name;
        EXPECT_EQ(listener.reset(newcomer, 1, false), std::nullopt) << c.name;
        EXPECT_EQ(listener.due(back), kMostResets) << c.name;
        EXPECT_EQ(listener.open(newcomer, 1), std::nullopt) << c.name;
        EXPECT_EQ(listener.due(newcomer), std::nullopt) << c.name;
    }
}

// Within an address, what it may reset is shared by connection: at the flood's own address, one
// connection or many resetting far past the address's allowance, and coming back fresh as each is
// closed, give way one after another, while another connection of that address (a workstation
// before its token) that cancels a call, or 15 previews at once, and opens its next streams, is
// never closed nor refused.
TEST(StreamLedger, AtTheFloodsAddressTheFloodGivesWayNeverAConnectionThatCancelledAFew) {
    struct Case {
        std::string name;
        int flood_connections;
        // The workstation's connection cancels so many at once, after the flood spent the
        // address's resets.
        int cancels;
        // The flood's connections are all closed, and one comes back fresh, before it cancels.
        bool flood_back_fresh;
    };
    const Case cases[] = {
        {.name = "a cancelled Watch beside one flood connection",
         .flood_connections = 1,
         .cancels = 1},
        {.name = "15 cancelled previews beside one flood connection",
         .flood_connections = 1,
         .cancels = 15},
        {.name = "a cancelled Watch beside 16 flood connections",
         .flood_connections = 16,
         .cancels = 1},
        {.name = "15 cancelled previews beside 16 flood connections",
         .flood_connections = 16,
         .cancels = 15},
        {.name = "15 cancelled previews, the flood back fresh",
         .flood_connections = 16,
         .cancels = 15,
         .flood_back_fresh = true},
    };
    // Openings are not what is measured here: the flood's streams never wait for one.
    const FrameLimits limits{.open_burst = 100'000, .listener_open_burst = 100'000};
    const std::string kAddress = "198.51.100.7";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(limits);
        const auto workstation = listener.connect(kAddress);
        std::vector<std::size_t> flood;
        int closed = 0;
        // Each flood connection resets as fast as it can until it is closed, the others asked
        // whether they were cut off meanwhile.
        const auto flood_round = [&] {
            for (auto& at : flood) {
                if (at == SIZE_MAX) {
                    continue;
                }
                if (listener.reset(at, 1, false)) {
                    at = SIZE_MAX;
                    ++closed;
                }
            }
            if (!listener.ledger_->take_cut_off().empty()) {
                for (auto& at : flood) {
                    if (at != SIZE_MAX && listener.due(at)) {
                        at = SIZE_MAX;
                        ++closed;
                    }
                }
            }
        };
        for (int i = 0; i < c.flood_connections; ++i) {
            flood.push_back(listener.connect(kAddress));
        }
        for (int round = 0; round < 2 * limits.reset_burst && closed == 0; ++round) {
            flood_round();
        }
        EXPECT_GT(closed, 0) << "the flood gives way past the address's allowance";
        if (c.flood_back_fresh) {
            for (auto& at : flood) {
                if (at != SIZE_MAX) {
                    listener.close(at);
                    at = SIZE_MAX;
                }
            }
            flood.push_back(listener.connect(kAddress));
            flood_round();
        }
        // The workstation cancels its calls while the flood goes on resetting.
        for (int i = 0; i < c.cancels; ++i) {
            EXPECT_EQ(listener.reset(workstation, 1, false), std::nullopt);
            flood_round();
            EXPECT_EQ(listener.due(workstation), std::nullopt);
        }
        for (int round = 0; round < 2 * limits.cancels_at_once + 2; ++round) {
            flood_round();
        }
        EXPECT_EQ(listener.open(workstation, 2), std::nullopt);
        EXPECT_EQ(listener.due(workstation), std::nullopt);
        EXPECT_EQ(listener.open_streams(workstation), 2u);
        EXPECT_EQ(listener.refused(workstation), 0u);
        EXPECT_TRUE(std::ranges::all_of(flood, [](std::size_t at) { return at == SIZE_MAX; }))
            << "every flood connection resetting on is closed";
    }
}

TEST(StreamLedger, AllowancesComeBackWithTimeAndIdleClientsAreForgotten) {
    // No burst of cancelled calls let past the address's allowance: what comes back is measured.
    Listener listener(FrameLimits{.reset_burst = 10, .resets_per_second = 5, .cancels_at_once = 0});
    auto& ledger = *listener.ledger_;
    const auto allowances = [&] { return ledger.allowances(); };
    const auto first = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.reset(first, 10, false), std::nullopt);
    EXPECT_EQ(listener.reset(first, 1, false), kResets);
    // Another connection of the client has what the first left, and no more.
    listener.wait(1s);
    const auto second = listener.connect("192.0.2.1");
    EXPECT_EQ(listener.reset(second, 5, false), std::nullopt);
    EXPECT_EQ(listener.reset(second, 1, false), kResets);
    // Not forgotten while a connection holds it, nor while its allowance is not whole: a flood
    // that reconnects gets no more.
    listener.close(first);
    ledger.forget_idle(listener.now() + 60s);
    EXPECT_EQ(allowances(), 1u);
    listener.close(second);
    ledger.forget_idle(listener.now());
    EXPECT_EQ(allowances(), 1u);
    ledger.forget_idle(listener.now() + 2s);
    EXPECT_EQ(allowances(), 0u);
}

TEST(TokenBucket, GivesBackAtItsRateUpToItsBurst) {
    const auto start = Clock::now();
    TokenBucket bucket(3, 2, start);
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_TRUE(bucket.take(start));
    EXPECT_FALSE(bucket.take(start));
    EXPECT_DOUBLE_EQ(bucket.drawn(start), 3);
    EXPECT_TRUE(bucket.take(start + 500ms));
    EXPECT_FALSE(bucket.take(start + 500ms));
    EXPECT_FALSE(bucket.whole(start + 1s));
    EXPECT_TRUE(bucket.whole(start + 2s));
    EXPECT_TRUE(bucket.whole(start + 60s));
}

}  // namespace
}  // namespace velmarin::server

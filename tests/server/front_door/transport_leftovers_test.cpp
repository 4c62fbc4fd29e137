#include "server/front_door/transport_leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "gate_rig.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::server {
namespace {

// A socket pair whose second end plays the transport's.
struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0); }
    ~Pair() {
        for (int fd : ends) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // The transport lets go of its end.
    void transport_closes() { ::close(std::exchange(ends[1], -1)); }
    int transport() const { return ends[1]; }
    std::array<int, 2> ends{-1, -1};
};

TEST(TransportLeftovers, CountsAClosedConnectionUntilTheTransportLetsGoOfIt) {
    TransportLeftovers leftovers(8);
    Pair pair;
    leftovers.left(pair.transport(), "10.0.0.1", 5);
    EXPECT_FALSE(leftovers.look());
    EXPECT_EQ(leftovers.calls(), 5u);
    EXPECT_EQ(leftovers.left_by("10.0.0.1"), 5u);
    pair.transport_closes();
    EXPECT_TRUE(leftovers.look());
    EXPECT_EQ(leftovers.calls(), 0u);
    EXPECT_TRUE(leftovers.empty());
}

TEST(TransportLeftovers, ADescriptorInUseAgainIsAnotherSocket) {
    TransportLeftovers leftovers(8);
    Pair first;
    const int number = first.transport();
    leftovers.left(number, "10.0.0.1", 1);
    first.transport_closes();
    // The lowest free number goes to the next socket: the same one.
    const int again = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(again, number);
    EXPECT_TRUE(leftovers.look());
    EXPECT_TRUE(leftovers.empty());
    ::close(again);
}

TEST(TransportLeftovers, NothingIsCountedOnceTheTransportHasLetGo) {
    TransportLeftovers leftovers(8);
    Pair pair;
    const int number = pair.transport();
    pair.transport_closes();
    leftovers.left(number, "10.0.0.1", 3);
    EXPECT_TRUE(leftovers.empty());
}

TEST(TransportLeftovers, PastTheBoundOnlyAnAddressThatLeftNothingGoesOnUntilTwiceIt) {
    TransportLeftovers leftovers(4);
    Pair a, b, c;
    leftovers.left(a.transport(), "10.0.0.1", 0);  // the connection itself counts
    EXPECT_EQ(leftovers.calls(), 1u);
    leftovers.left(b.transport(), "10.0.0.1", 3);
    struct Case {
        const char* address;
        bool room;
    };
    for (const auto& [address, room] :
         {Case{.address = "10.0.0.1", .room = false}, Case{.address = "10.0.0.2", .room = true}}) {
        EXPECT_EQ(leftovers.has_room(address), room) << address;
    }
    leftovers.left(c.transport(), "10.0.0.3", 4);
    EXPECT_FALSE(leftovers.has_room("10.0.0.2"));
    b.transport_closes();
    c.transport_closes();
    leftovers.look();
    EXPECT_TRUE(leftovers.has_room("10.0.0.1"));
}

// Bytes read from the blocking `fd` until `size` have come or it ends.
std::size_t read_some(int fd, std::size_t size) {
    std::size_t got = 0;
    char buffer[4096];
    while (got < size) {
        const auto n = ::recv(fd, buffer, std::min(sizeof buffer, size - got), 0);
        if (n <= 0) {
            break;
        }
        got += std::size_t(n);
    }
    return got;
}

// The connections a client closed with their calls open leave those calls with the transport
// until it lets go of them: past the bound, a new connection from that client's address waits for
// it, and one from another address goes on.
TEST(TransportLeftovers, NewConnectionsOfAnAddressWaitForWhatItsClosedOnesLeftInTheTransport) {
    using namespace testing;
    using velmarin::testing::kEventLimit;
    GateSettings settings;
    settings.frames.open_burst = 1000;
    GateRig rig(nullptr, settings);
    // Eight connections, each closed with 32 streams open: 256 calls left, the bound.
    std::string opened(kPreface);
    for (std::uint32_t stream = 1; stream < 64; stream += 2) {
        opened += request_headers(stream, "");
    }
    for (int i = 0; i < 8; ++i) {
        int transport = -1;
        {
            GateClient client(rig.port(), false, "127.0.0.2");
            ASSERT_TRUE(client.send(opened));
            transport = rig.transport().next(kEventLimit);
            ASSERT_GE(transport, 0);
            ASSERT_EQ(read_some(transport, opened.size()), opened.size());
        }
        // The gate has closed its end once its client went.
        read_to_end(transport, kEventLimit);
    }
    GateClient waits(rig.port(), false, "127.0.0.2");
    ASSERT_TRUE(waits.send(kPreface));
    GateClient goes(rig.port(), false, "127.0.0.3");
    ASSERT_TRUE(goes.send(kPreface));
    EXPECT_GE(rig.transport().next(kEventLimit), 0);
    EXPECT_FALSE(velmarin::testing::wait_until([&] { return rig.transport().handed() > 9; },
                                               std::chrono::milliseconds(300)));
    rig.transport().let_go();
    EXPECT_TRUE(velmarin::testing::wait_until([&] { return rig.transport().handed() == 1; }));
}

}  // namespace
}  // namespace velmarin::server

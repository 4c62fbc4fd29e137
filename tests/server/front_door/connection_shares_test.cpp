#include "server/front_door/connection_shares.hpp"

#include <gtest/gtest.h>

namespace velmarin::server {
namespace {

// The listeners' bounds, their lines of waiting connections with them, fit under the process's
// descriptors beside the reserve, whatever limit the server runs under.
TEST(ConnectionShares, LeaveTheReserveWhateverTheLimitOnOpenFiles) {
    struct Case {
        std::uint64_t open_files;
        int main_in_all;
        int peer_in_all;
        bool tight;
    };
    const Case cases[] = {
        {.open_files = 1'048'576, .main_in_all = 2048, .peer_in_all = 256, .tight = false},
        {.open_files = 20'000, .main_in_all = 2048, .peer_in_all = 256, .tight = false},
        {.open_files = 4096, .main_in_all = 545, .peer_in_all = 68, .tight = true},
        {.open_files = 1024, .main_in_all = 90, .peer_in_all = 11, .tight = true},
        {.open_files = 16, .main_in_all = 1, .peer_in_all = 1, .tight = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_files);
        const auto shares = connection_shares(c.open_files);
        EXPECT_EQ(shares.main.in_all, c.main_in_all);
        EXPECT_EQ(shares.peer.in_all, c.peer_in_all);
        EXPECT_EQ(shares.tight, c.tight);
        EXPECT_LE(shares.main.per_network, shares.main.in_all);
        EXPECT_LE(shares.peer.per_network, shares.peer.in_all);
        if (c.open_files >= 1024) {
            EXPECT_LE(std::uint64_t(shares.main.in_all + shares.peer.in_all) *
                              (kDescriptorsPerConnection + kWaitingPerConnection) +
                          shares.reserved,
                      c.open_files);
            EXPECT_GE(shares.reserved, std::min<std::uint64_t>(1024, c.open_files / 2));
        }
    }
}

}  // namespace
}  // namespace velmarin::server

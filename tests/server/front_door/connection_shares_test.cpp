#include "server/front_door/connection_shares.hpp"

#include <gtest/gtest.h>

namespace velmarin::server {
namespace {

// The listeners' bounds, their lines of waiting connections with them, fit under the process's
// descriptors beside the reserve, whatever limit the server runs under; shrunk, a listener lets in
// at most half its bound within the time to make progress, and its line is its rate for the
// line's wait.
TEST(ConnectionShares, LeaveTheReserveWhateverTheLimitOnOpenFiles) {
    struct Case {
        std::uint64_t open_files;
        ConnectionLimits main;
        ConnectionLimits peer;
        bool tight;
    };
    const Case cases[] = {
        {.open_files = 1'048'576,
         .main = {.in_all = 3072, .per_second = 1024, .waiting = 4096},
         .peer = {.in_all = 256, .per_second = 64, .waiting = 256},
         .tight = false},
        {.open_files = 20'000,
         .main = {.in_all = 3072, .per_second = 1024, .waiting = 4096},
         .peer = {.in_all = 256, .per_second = 64, .waiting = 256},
         .tight = false},
        {.open_files = 16'384,
         .main = {.in_all = 2835, .per_second = 708, .waiting = 2832},
         .peer = {.in_all = 236, .per_second = 59, .waiting = 236},
         .tight = true},
        {.open_files = 4096,
         .main = {.in_all = 708, .per_second = 177, .waiting = 708},
         .peer = {.in_all = 59, .per_second = 14, .waiting = 56},
         .tight = true},
        {.open_files = 1024,
         .main = {.in_all = 118, .per_second = 29, .waiting = 116},
         .peer = {.in_all = 9, .per_second = 2, .waiting = 8},
         .tight = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_files);
        const auto shares = connection_shares(c.open_files);
        for (const auto& [got, wanted] :
             {std::pair{shares.main, c.main}, std::pair{shares.peer, c.peer}}) {
            EXPECT_EQ(got.in_all, wanted.in_all);
            EXPECT_EQ(got.per_second, wanted.per_second);
            EXPECT_EQ(got.waiting, wanted.waiting);
            if (c.tight) {
                EXPECT_LE(got.per_second * kTimeToProgress.count(), got.in_all / 2);
            }
        }
        EXPECT_EQ(shares.tight, c.tight);
        EXPECT_LE(
            std::uint64_t(shares.main.in_all + shares.peer.in_all) * kDescriptorsPerConnection +
                std::uint64_t(shares.main.waiting + shares.peer.waiting) * kDescriptorsPerWaiting +
                shares.reserved,
            c.open_files);
        EXPECT_GE(shares.reserved, std::min<std::uint64_t>(1024, c.open_files / 2));
    }
}

}  // namespace
}  // namespace velmarin::server

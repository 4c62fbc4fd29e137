// The working states a model keeps between decodes: one taken per decode, given back when it
// ends, kept only when the decode says it may be, and never more than the model's lanes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "asr_whisper/kept_states.hpp"

namespace velmarin::asr {
namespace {

// Stand-ins for the runtime's whisper_init_state and whisper_free_state: distinct addresses,
// counted.
struct Made {
    std::array<char, 16> storage{};
    int next = 0;
    int live = 0;
    bool refuse = false;
};
Made made;

abi::State* fake_init(abi::Context*) {
    if (made.refuse) {
        return nullptr;
    }
    ++made.live;
    return reinterpret_cast<abi::State*>(&made.storage.at(static_cast<std::size_t>(made.next++)));
}
void fake_free(abi::State*) {
    --made.live;
}

class Kept : public ::testing::Test {
  protected:
    void SetUp() override { made = {}; }
    KeptStates states_{fake_init, fake_free, nullptr};
};

TEST_F(Kept, ADecodeTakesTheStateTheLastOneGaveBack) {
    abi::State* first = nullptr;
    {
        auto lease = states_.take();
        ASSERT_TRUE(lease.has_value());
        first = lease->get();
        lease->keep(1);
    }
    EXPECT_EQ(states_.kept(), 1U);
    auto again = states_.take();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), first);
    EXPECT_EQ(made.next, 1);
}

TEST_F(Kept, AStateTheDecodeDidNotVouchForIsFreed) {
    { auto lease = states_.take(); }
    EXPECT_EQ(states_.kept(), 0U);
    EXPECT_EQ(made.live, 0);
    EXPECT_EQ(states_.existing(), 0U);
}

// Decodes at once each make a state; given back, no more stay than the lanes run at once, so
// a group whose lanes shrank keeps fewer.
TEST_F(Kept, NoMoreAreKeptThanTheLanes) {
    const struct {
        int at_once;
        std::uint32_t lanes;
        std::size_t kept;
    } cases[] = {{1, 2, 1}, {2, 2, 2}, {3, 2, 2}, {3, 1, 1}};
    for (const auto& c : cases) {
        made = {};
        KeptStates states(fake_init, fake_free, nullptr);
        {
            std::vector<KeptStates::Lease> leases;
            for (int i = 0; i < c.at_once; ++i) {
                leases.push_back(*states.take());
                leases.back().keep(c.lanes);
            }
            EXPECT_EQ(states.existing(), static_cast<std::size_t>(c.at_once));
        }
        EXPECT_EQ(states.kept(), c.kept) << c.at_once << " at once, " << c.lanes << " lanes";
        EXPECT_EQ(made.live, static_cast<int>(c.kept));
        states.clear();
        EXPECT_EQ(made.live, 0);
    }
}

TEST_F(Kept, AGroupWhoseLanesShrankLetsGoOfTheStatesBeyondThem) {
    {
        std::vector<KeptStates::Lease> leases;
        for (int i = 0; i < 3; ++i) {
            leases.push_back(*states_.take());
            leases.back().keep(3);
        }
    }
    ASSERT_EQ(states_.kept(), 3U);
    abi::State* last = nullptr;
    {
        auto lease = states_.take();
        last = lease->get();
        lease->keep(1);
    }
    EXPECT_EQ(states_.kept(), 1U);
    EXPECT_EQ(made.live, 1);
    EXPECT_EQ(states_.take()->get(), last);  // the one just used stays
}

TEST_F(Kept, ARuntimeThatMakesNoStateGivesNoLease) {
    made.refuse = true;
    EXPECT_FALSE(states_.take().has_value());
    EXPECT_EQ(states_.existing(), 0U);
}

TEST_F(Kept, TheKeptOnesAreFreedWithTheModel) {
    {
        KeptStates states(fake_init, fake_free, nullptr);
        auto a = states.take();
        auto b = states.take();
        a->keep(2);
        b->keep(2);
    }
    EXPECT_EQ(made.live, 0);
}

}  // namespace
}  // namespace velmarin::asr

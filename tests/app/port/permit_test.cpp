/*
 * Follows a permit from grant to release and counts how often its lane comes back. Lanes hands out
 * permits whose callback raises a counter, so a test can see both a lane given back twice and one
 * not given back. Destruction, moving, assignment and early release are each expected to leave
 * that count at one per permit.
 */
#include "app/port/permit.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace {

using velmarin::app::JobPriority;
using velmarin::app::Permit;
using velmarin::domain::CardId;
using velmarin::domain::LaneTarget;
using namespace std::chrono_literals;

// Counts how often the lane of each permit was given back.
struct Lanes {
    int given_back = 0;
    // The callback keeps a pointer to this Lanes, so the Lanes must outlive its permits; the tests
    // declare it first for that reason.
    Permit grant(LaneTarget target = LaneTarget::processor(),
                 JobPriority priority = JobPriority::Commit) {
        return Permit(std::move(target), 1500ms, priority, [this]() noexcept { ++given_back; });
    }
};

TEST(Permit, GivesTheLaneBackOnceWhenDestroyed) {
    Lanes lanes;
    {
        auto permit = lanes.grant();
        EXPECT_TRUE(permit.held());
        EXPECT_EQ(lanes.given_back, 0);
    }
    EXPECT_EQ(lanes.given_back, 1);
}

TEST(Permit, AMovedPermitGivesTheLaneBackOnlyFromItsNewOwner) {
    Lanes lanes;
    {
        auto permit = lanes.grant();
        Permit moved = std::move(permit);
        EXPECT_TRUE(moved.held());
        EXPECT_EQ(moved.target(), LaneTarget::processor());
        { Permit again = std::move(moved); }
        // The inner scope has destroyed the new owner. The count must still be one after the outer
        // scope, where the two moved-from permits are destroyed as well.
        EXPECT_EQ(lanes.given_back, 1);
    }
    EXPECT_EQ(lanes.given_back, 1);
}

TEST(Permit, AssigningOverAPermitGivesItsOwnLaneBackFirst) {
    Lanes first;
    Lanes second;
    auto permit = first.grant();
    permit = second.grant();
    EXPECT_EQ(first.given_back, 1);
    // The temporary on the right is already destroyed here, so zero shows that a moved-from permit
    // gives nothing back.
    EXPECT_EQ(second.given_back, 0);
    permit.release();
    EXPECT_EQ(second.given_back, 1);
}

TEST(Permit, AnEarlyReleaseIsTheOnlyOne) {
    Lanes lanes;
    {
        auto permit = lanes.grant();
        permit.release();
        permit.release();
        EXPECT_FALSE(permit.held());
    }
    EXPECT_EQ(lanes.given_back, 1);
}

TEST(Permit, TextFormNamesPriorityTargetAndWait) {
    Lanes lanes;
    auto on_card =
        lanes.grant(LaneTarget::card(*CardId::parse("pci-0000-01-00-0")), JobPriority::Interactive);
    EXPECT_EQ(to_string(on_card), "Permit(interactive on pci-0000-01-00-0, waited 1.5s)");
    auto on_default = lanes.grant(LaneTarget::default_target(), JobPriority::Batch);
    EXPECT_EQ(to_string(on_default), "Permit(batch on default, waited 1.5s)");
}

}  // namespace

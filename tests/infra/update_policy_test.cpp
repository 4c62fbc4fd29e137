/*
 * Checks how two update settings are read from and written to the store. The tests write rows
 * behind the policy's back and ask it again, or change a setting through the policy and read the
 * row. A flag given at construction switches the online check off whatever the store says.
 */
#include "infra/update_policy.hpp"

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace velmarin::infra {
namespace {

class UpdatePolicyTest : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
    }
    std::optional<std::string> row(std::string_view name) {
        return store_->read_setting(name).value();
    }
    std::shared_ptr<Store> store_;
};

TEST_F(UpdatePolicyTest, OnlyTheExactOffTurnsASettingOff) {
    // Nothing has been written yet, so both settings are expected to be on by default.
    StoredUpdatePolicy policy(store_, false);
    EXPECT_TRUE(policy.workstation_updates());
    EXPECT_TRUE(policy.check_for_updates());
    // One policy object sees every new row, so a value kept from an earlier read would fail here.
    // Only lower-case "off" counts; "OFF", "no" and the empty string leave the setting on.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"off", false}, {"OFF", true}, {"no", true}, {"", true}, {"on", true}}) {
        ASSERT_TRUE(store_->write_setting("check_for_updates", value));
        ASSERT_TRUE(store_->write_setting("workstation_updates", value));
        EXPECT_EQ(policy.check_for_updates(), on) << value;
        EXPECT_EQ(policy.workstation_updates(), on) << value;
    }
}

TEST_F(UpdatePolicyTest, ChangesAreWrittenAsOnAndOff) {
    StoredUpdatePolicy policy(store_, false);
    ASSERT_TRUE(policy.set_workstation_updates(false));
    EXPECT_EQ(row("workstation_updates"), "off");
    ASSERT_TRUE(policy.set_workstation_updates(true));
    EXPECT_EQ(row("workstation_updates"), "on");
    ASSERT_TRUE(policy.set_check_for_updates(false));
    EXPECT_EQ(row("check_for_updates"), "off");
    EXPECT_FALSE(policy.check_for_updates());
}

TEST_F(UpdatePolicyTest, WithoutUpdateChecksNothingIsAskedOnlineAndNothingChangesThat) {
    // The stored "on" shows that the constructor's flag wins over the row.
    ASSERT_TRUE(store_->write_setting("check_for_updates", "on"));
    StoredUpdatePolicy policy(store_, true);
    EXPECT_FALSE(policy.check_for_updates());
    for (bool on : {true, false}) {
        auto refused = policy.set_check_for_updates(on);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "this server was started with --no-update-check");
    }
    // The refused call with false left the row as it was; the setting for workstations can still
    // be changed.
    EXPECT_EQ(row("check_for_updates"), "on");
    ASSERT_TRUE(policy.set_workstation_updates(false));
    EXPECT_FALSE(policy.workstation_updates());
}

}  // namespace
}  // namespace velmarin::infra

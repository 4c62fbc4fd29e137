#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"
#include "store_support.hpp"

namespace velmarin::infra {
namespace {

using std::chrono::seconds;
using Rows = std::vector<std::pair<std::string, std::string>>;

const auto kNow = std::chrono::system_clock::time_point(seconds(1'765'000'000));

class DeploymentStore : public testing::ScratchDir {
  protected:
    // Every settings row, in the order they were made.
    static Rows rows(Store& store) {
        auto all = store.run_blocking([](sql::Connection& connection) {
            return connection.query_all("SELECT name, value FROM settings ORDER BY rowid", {},
                                        [](sql::Row& row) {
                                            return std::pair{row.text(0), row.text(1)};
                                        });
        });
        EXPECT_TRUE(all);
        return all.value_or(Rows{});
    }
    static std::vector<std::string> names(const Rows& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(row.first);
        }
        return out;
    }
};

TEST_F(DeploymentStore, MakesItsFiveRowsOnceInOrderAndReadsThemBackUnchanged) {
    auto store = open();
    auto first = Deployment::load_or_create(*store, kNow);
    ASSERT_TRUE(first) << to_string(first.error());
    const auto made = rows(*store);
    EXPECT_EQ(names(made),
              (std::vector<std::string>{"deployment_id", "enrolment_secret", "session_signing_key",
                                        "ca_key", "ca_certificate"}));
    const auto hex_of = [](const std::string& text, std::size_t length) {
        return text.size() == length && std::ranges::all_of(text, [](char c) {
                   return std::isxdigit(c) && !std::isupper(c);
               });
    };
    EXPECT_TRUE(hex_of(made[0].second, 8)) << made[0].second;
    EXPECT_TRUE(hex_of(made[1].second, 24)) << made[1].second;
    EXPECT_TRUE(made[2].second.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(made[3].second.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_NE(made[2].second, made[3].second);
    EXPECT_EQ((*first)->id(), made[0].second);
    EXPECT_EQ((*first)->ca_certificate(), made[4].second);
    EXPECT_EQ((*first)->authority_expires_at(),
              std::chrono::sys_seconds(seconds(1'765'000'000 + 315'360'000)));

    auto second = Deployment::load_or_create(*store, kNow + seconds(5000));
    ASSERT_TRUE(second);
    EXPECT_EQ(rows(*store), made);
    EXPECT_EQ((*second)->enrolment_code(), (*first)->enrolment_code());
    EXPECT_EQ((*second)->session_signing_key(), (*first)->session_signing_key());
}

TEST_F(DeploymentStore, AnUnreadableSecretStopsBeforeTheKeysAreMade) {
    for (std::string secret :
         {std::string(23, 'a'), std::string(25, 'a'), std::string("0123456789abcdef0123456g")}) {
        SCOPED_TRACE(secret);
        std::filesystem::remove_all(dir_);
        auto store = open();
        ASSERT_TRUE(store->insert_setting_if_absent("enrolment_secret", secret));
        auto loaded = Deployment::load_or_create(*store, kNow);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(to_string(loaded.error()), "the enrolment secret is unreadable");
        EXPECT_EQ(names(rows(*store)),
                  (std::vector<std::string>{"enrolment_secret", "deployment_id"}));
    }
}

TEST_F(DeploymentStore, RowsWrittenElsewhereAreTakenAsTheyStand) {
    auto store = open();
    ASSERT_TRUE(store->insert_setting_if_absent("deployment_id", "made-by-another-tool"));
    ASSERT_TRUE(store->insert_setting_if_absent("enrolment_secret", "0102030405060708090A0B0C"));
    auto loaded = Deployment::load_or_create(*store, kNow);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->id(), "made-by-another-tool");
    EXPECT_EQ((*loaded)->enrolment_secret(),
              (EnrolmentSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(DeploymentStore, AnEmptyKeyRowFailsEveryLoad) {
    struct Case {
        std::string row;
        std::string error;
    };
    const Case cases[] = {
        {.row = "session_signing_key", .error = "no session signing key could be made"},
        {.row = "ca_key", .error = "no certificate authority key could be made"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        auto store = open();
        ASSERT_TRUE(store->insert_setting_if_absent(c.row, ""));
        for (int start = 0; start < 2; ++start) {
            auto loaded = Deployment::load_or_create(*store, kNow);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(to_string(loaded.error()), c.error);
        }
        const auto present = names(rows(*store));
        EXPECT_EQ(std::ranges::count(present, "ca_certificate"), 0);
    }
}

TEST_F(DeploymentStore, AMissingAuthorityCertificateIsMadeAnewForTheSameKey) {
    auto store = open();
    auto first = Deployment::load_or_create(*store, kNow);
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->delete_setting("ca_certificate"));
    auto again = Deployment::load_or_create(*store, kNow + seconds(86'400));
    ASSERT_TRUE(again);
    EXPECT_NE((*again)->ca_certificate(), (*first)->ca_certificate());
    EXPECT_NE((*again)->authority_pin(), (*first)->authority_pin());
    EXPECT_EQ((*again)->ca_key(), (*first)->ca_key());
    EXPECT_TRUE(issue_server_certificate(**again, {"localhost"}));

    ASSERT_TRUE(store->delete_setting("ca_certificate"));
    ASSERT_TRUE(store->write_setting("ca_key", "not a key"));
    auto broken = Deployment::load_or_create(*store, kNow);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(to_string(broken.error()).starts_with("the authority key: "))
        << to_string(broken.error());
}

}  // namespace
}  // namespace velmarin::infra

/*
 * Covers the list of withheld models: how its comma-separated text is parsed, how changes are
 * written back to the store's setting, and what happens when it cannot be read. The last test
 * replaces the store with a pair of read and write functions, which lets it force a failed read
 * and record any write.
 */
#include "infra/stored_model_policy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace {

using namespace velmarin;
using domain::ModelId;

std::vector<std::string> texts(const std::vector<ModelId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        out.push_back(id.text());
    }
    return out;
}

TEST(WithheldModels, AStoredListIsTrimmedAndKeepsDuplicates) {
    EXPECT_EQ(texts(infra::parse_withheld(" large-v3 ,, Qwen-3.5-4B-Q5_K_M")),
              (std::vector<std::string>{"large-v3", "Qwen-3.5-4B-Q5_K_M"}));
    // Trimming covers the no-break space and the ideographic space, not just ASCII blanks. The
    // piece after the last comma is then empty and is dropped.
    EXPECT_EQ(texts(infra::parse_withheld("a,\u00a0a\u3000,")),
              (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(infra::parse_withheld("").empty());
}

class StoredPolicy : public infra::testing::ScratchDir {};

TEST_F(StoredPolicy, WithholdsAndOffersAgainThroughTheSetting) {
    auto store = open();
    ASSERT_TRUE(store);
    infra::StoredModelPolicy policy(store);
    EXPECT_TRUE(policy.is_offered(ModelId("large-v3")));
    ASSERT_TRUE(policy.set_offered(ModelId("large-v3"), false));
    // Withholding a model again succeeds but must not add a second entry, as the setting checked
    // next shows.
    ASSERT_TRUE(policy.set_offered(ModelId("large-v3"), false));
    EXPECT_EQ(store->load_setting("withheld_models").value(),
              std::optional<std::string>("large-v3"));
    EXPECT_FALSE(policy.is_offered(ModelId("large-v3")));
    ASSERT_TRUE(policy.set_offered(ModelId("other"), false));
    EXPECT_EQ(texts(policy.withheld()), (std::vector<std::string>{"large-v3", "other"}));
    ASSERT_TRUE(policy.set_offered(ModelId("large-v3"), true));
    ASSERT_TRUE(policy.set_offered(ModelId("other"), true));
    // Offering the last model again leaves an empty setting behind, not a missing one.
    EXPECT_EQ(store->load_setting("withheld_models").value(), std::optional<std::string>(""));
}

TEST_F(StoredPolicy, ChangesAtOnceAllLand) {
    auto store = open();
    ASSERT_TRUE(store);
    infra::StoredModelPolicy policy(store);
    std::vector<std::jthread> changes;
    for (int i = 0; i < 8; ++i) {
        changes.emplace_back([&policy, i] {
            EXPECT_TRUE(policy.set_offered(ModelId("model-" + std::to_string(i)), false));
        });
    }
    // Destroying the jthreads joins them, so all eight changes are finished before the count. Each
    // one rewrites the shared list, and an update based on an outdated copy would lose another
    // thread's model.
    changes.clear();
    EXPECT_EQ(policy.withheld().size(), 8U);
}

TEST(StoredPolicyRow, AListThatCannotBeReadIsNotRebuiltFromNothing) {
    auto sink = app::testing::FakeLogSink::install();
    std::vector<std::string> written;
    infra::StoredModelPolicy policy(infra::StoredModelPolicy::Row{
        .read =
            [] {
                return std::expected<std::optional<std::string>, domain::StoreError>(
                    std::unexpected(domain::StoreError::unavailable("the disk is gone")));
            },
        .write =
            [&](const std::string& value) {
                written.push_back(value);
                return std::expected<void, domain::StoreError>();
            },
    });
    // Even offering a model is refused, since writing a list built from a failed read would wipe
    // out the models already withheld.
    const auto refused = policy.set_offered(ModelId("large-v3"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the disk is gone");
    EXPECT_FALSE(policy.set_offered(ModelId("large-v3"), false));
    EXPECT_TRUE(written.empty()) << "a refused change writes nothing";
    EXPECT_TRUE(policy.is_offered(ModelId("large-v3"))) << "an unreadable list withholds nothing";
    const auto warned = sink->with_message("the withheld models could not be read");
    // Two refused changes and one is_offered() call leave a single warning between them.
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("error"), "the disk is gone");
    app::testing::FakeLogSink::uninstall();
}

}  // namespace

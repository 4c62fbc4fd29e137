#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "domain/errors.hpp"
#include "infra/store/schema.hpp"
#include "infra/store/sql.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra::testing {

inline const std::string kTestKey(64, 'a');

// A data directory of its own per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-store-" + std::to_string(::getpid()) + "-" + info->test_suite_name() +
                "-" + info->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A store opened on the scratch directory with a fixed key from the environment.
    std::shared_ptr<Store> open() {
        auto store = open_store(dir_, kTestKey);
        EXPECT_TRUE(store) << (store ? "" : to_string(store.error()));
        return store ? *store : nullptr;
    }

    // A connection to server.db as another program would make it: with `key`, or plain.
    sql::Connection raw(const std::optional<std::string>& key = kTestKey) {
        std::filesystem::create_directories(dir_);
        auto connection = sql::Connection::open(dir_ / "server.db");
        EXPECT_TRUE(connection);
        if (key) {
            EXPECT_TRUE(connection->execute("PRAGMA key = \"x'" + *key + "'\""));
        }
        return std::move(*connection);
    }

    std::filesystem::path dir_;
};

// A database brought to `version` by the scripts themselves, as an older server left it.
inline void make_at_version(sql::Connection connection, int version) {
    for (int step = 1; step <= version; ++step) {
        ASSERT_TRUE(connection.execute_batch(std::string(kSchemaScripts[step - 1])));
    }
    ASSERT_TRUE(connection.execute("PRAGMA user_version = " + std::to_string(version)));
}

// What `read` gives when it runs while another step holds the database's one writing connection
// (as a commit being synced to the disk does); nothing when it waited for that step.
template <typename Read>
std::optional<std::invoke_result_t<Read>> read_while_database_held(Store& store, Read&& read) {
    std::promise<void> release;
    std::promise<void> holding;
    std::thread holder([&] {
        (void)store.run_blocking([&](sql::Connection&) {
            holding.set_value();
            release.get_future().wait();
            return std::expected<void, domain::StoreError>{};
        });
    });
    holding.get_future().wait();
    auto reading = std::async(std::launch::async, std::forward<Read>(read));
    const bool read_while_held =
        reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    if (!read_while_held) {
        return std::nullopt;
    }
    return reading.get();
}

}  // namespace velmarin::infra::testing

#include "infra/store/key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeLogSink;

const std::string kRefused = "VELMARIN_DB_KEY is not 64 hex characters and was ignored";
const std::string kGenerated = "generated the database key";
const std::string kFromEnvironment = "database key taken from the environment";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

bool is_lower_hex_key(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class DatabaseKey : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        sink_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        ScratchDir::TearDown();
    }
    fs::path key_file() const { return dir_ / "data" / "server.key"; }
    std::shared_ptr<FakeLogSink> sink_;
};

TEST_F(DatabaseKey, AFreshDirectoryGetsAPrivateKeyFileOfSixtyFourLowercaseHexDigits) {
    auto key = database_key(dir_ / "data", std::nullopt);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(is_lower_hex_key(*key)) << *key;
    EXPECT_EQ(slurp(key_file()), *key) << "no line end";
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
    auto logged = sink_->with_message(kGenerated);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("path"), key_file().string());
    EXPECT_EQ(fs::directory_iterator(dir_ / "data")->path(), key_file()) << "no temporary left";

    auto again = database_key(dir_ / "data", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(sink_->with_message(kGenerated).size(), 1u);
}

TEST_F(DatabaseKey, EnvironmentValuesAreTakenOnlyAsSixtyFourHexDigits) {
    const std::string upper(64, 'A');
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> taken;  // none: the key file is used
        bool refusal_logged;
    };
    const Case cases[] = {
        {.value = upper + "\n", .taken = std::string(64, 'a'), .refusal_logged = false},
        {.value = " \t" + std::string(32, 'F') + std::string(32, '0') + "\u3000",
         .taken = std::string(32, 'f') + std::string(32, '0'),
         .refusal_logged = false},
        {.value = std::string(63, 'a'), .taken = std::nullopt, .refusal_logged = true},
        {.value = std::string(65, 'a'), .taken = std::nullopt, .refusal_logged = true},
        {.value = std::string(63, 'a') + "g", .taken = std::nullopt, .refusal_logged = true},
        {.value = std::string(62, 'a') + "\u00e9", .taken = std::nullopt, .refusal_logged = true},
        {.value = "", .taken = std::nullopt, .refusal_logged = true},
        {.value = std::string(64, 'a') + "\xff", .taken = std::nullopt, .refusal_logged = false},
        {.value = std::nullopt, .taken = std::nullopt, .refusal_logged = false},
    };
    const std::string in_file(64, 'c');
    put(key_file(), in_file);
    for (const auto& c : cases) {
        auto sink = FakeLogSink::install();
        auto key = database_key(dir_ / "data", c.value);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, c.taken.value_or(in_file)) << c.value.value_or("<unset>");
        EXPECT_EQ(sink->with_message(kRefused).size(), c.refusal_logged ? 1u : 0u)
            << c.value.value_or("<unset>");
        EXPECT_EQ(sink->with_message(kFromEnvironment).size(), c.taken ? 1u : 0u);
        if (c.refusal_logged) {
            EXPECT_EQ(sink->with_message(kRefused)[0].level, domain::log::Level::Error);
        }
    }
    EXPECT_EQ(slurp(key_file()), in_file);
}

TEST_F(DatabaseKey, AnAcceptedEnvironmentKeyNeitherReadsNorWritesTheKeyFile) {
    auto key = database_key(dir_ / "data", std::string(64, 'B'));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, std::string(64, 'b'));
    EXPECT_FALSE(fs::exists(key_file()));

    put(key_file(), "\xff\xfe");  // would be refused, were it read
    EXPECT_TRUE(database_key(dir_ / "data", std::string(64, 'B')));
}

TEST_F(DatabaseKey, AKeyFileIsTakenTrimmedAndAsWrittenAndNeverRewritten) {
    struct Case {
        std::string content;
        std::string key;
    };
    const Case cases[] = {
        {.content = std::string(64, 'd') + "\n", .key = std::string(64, 'd')},
        {.content = "  " + std::string(64, 'D') + "  ", .key = std::string(64, 'D')},
        {.content = "\u00a0not a hex key\u2029", .key = "not a hex key"},
    };
    for (const auto& c : cases) {
        put(key_file(), c.content);
        auto key = database_key(dir_ / "data", std::nullopt);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, c.key);
        EXPECT_EQ(slurp(key_file()), c.content);
    }
    EXPECT_TRUE(sink_->with_message(kGenerated).empty());
}

TEST_F(DatabaseKey, AnUnusableKeyFileIsRefusedAndLeftAsItWas) {
    struct Case {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {.content = "", .error = " holds no database key"},
        {.content = " \n\t\u3000", .error = " holds no database key"},
        {.content = std::string(32, 'a') + "\xc3\x28", .error = " does not hold UTF-8 text"},
    };
    for (const auto& c : cases) {
        put(key_file(), c.content);
        auto key = database_key(dir_ / "data", std::nullopt);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), key_file().string() + c.error);
        EXPECT_EQ(slurp(key_file()), c.content);
    }
    EXPECT_TRUE(sink_->with_message(kGenerated).empty());
}

TEST_F(DatabaseKey, AnUnreadableKeyFileIsAnErrorAndNoNewKeyIsMade) {
    fs::create_directories(key_file());  // a directory cannot be read as text
    auto key = database_key(dir_ / "data", std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().starts_with(key_file().string() + " could not be read: "))
        << key.error();
    EXPECT_TRUE(sink_->with_message(kGenerated).empty());
}

TEST_F(DatabaseKey, StartsRacingOnAFreshDirectoryAllGetTheOneKeyThatWasWritten) {
    constexpr int kStarters = 8;
    std::vector<std::string> keys(kStarters);
    {
        std::vector<std::jthread> starters;
        for (int i = 0; i < kStarters; ++i) {
            starters.emplace_back([&, i] {
                auto key = database_key(dir_ / "data", std::nullopt);
                keys[i] = key ? *key : "error: " + key.error();
            });
        }
    }
    const std::string in_file = slurp(key_file());
    EXPECT_TRUE(is_lower_hex_key(in_file));
    for (const auto& key : keys) {
        EXPECT_EQ(key, in_file);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);
}

TEST(ReadTextIfPresent, AMissingFileIsNone) {
    auto text = read_text_if_present("/nonexistent/velmarin/server.key");
    ASSERT_TRUE(text);
    EXPECT_FALSE(*text);
}

}  // namespace
}  // namespace velmarin::infra

/*
 * Exercises how the administrator password is claimed, checked, replaced and adopted from an older
 * key, and the queue that limits how many hashes run at once. The fixture gives each of its tests
 * a real store, a fake clock and a captured log, so a test can alter the settings row behind the
 * password store's back, move time, and read what was logged. Setting or changing a password
 * writes a hash to the "admin_password" row, and a check compares the offered text with that row.
 * Two tests drive HashingTurns directly with their own threads. The argon2id memory hook is shared
 * state outside the fixture, so a test that installs one has to remove it before it ends.
 */
#include "infra/identity/admin_password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/identity/argon2id.hpp"
#include "infra/store/store.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLogSink;
using domain::AdminPasswordError;

// These texts have to stay equal to what the password store logs. Some tests expect no line with a
// given text, and such a check would also hold if the wording here no longer matched.
const std::string kWrongWarning =
    "somebody offered the wrong administrator password. This is the only line written for a "
    "minute, however many attempts there are.";
const std::string kNotChecked =
    "the administrator password could not be checked, so nobody was let in";
const std::string kNotRead =
    "the administrator password could not be read. Nobody will be let into the admin surface "
    "until this deployment's database answers again.";
// With 21 characters this passes the length rule. Some tests offer the same text with another word
// added, so a comparison of only the beginning would be noticed.
const std::string kGood = "correct horse battery";

class AdminPasswords : public testing::ScratchDir {
  protected:
    void SetUp() override {
        // The base part is set up first and torn down last, so the store is opened and the log
        // sink removed while it is in place.
        ScratchDir::SetUp();
        store_ = open();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
        // empty store_.
        ASSERT_TRUE(store_);
        clock_ = std::make_shared<FakeClock>();
        passwords_ = std::make_shared<AdminPasswordStore>(store_, clock_);
        sink_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        ScratchDir::TearDown();
    }
    // A row the engine holds as bytes, so reading it as text fails.
    void make_unreadable(std::string_view name) {
        // X'00' is a BLOB literal of one byte, which SQLite does not convert to text. The row
        // therefore exists but has the wrong type. The upsert makes this work whether or not the
        // name already has a row.
        ASSERT_TRUE(store_->run_blocking([&](sql::Connection& connection) {
            return connection.execute(
                "INSERT INTO settings (name, value) VALUES (?1, X'00') "
                "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                {name});
        }));
    }
    std::shared_ptr<Store> store_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<AdminPasswordStore> passwords_;
    std::shared_ptr<FakeLogSink> sink_;
};

TEST_F(AdminPasswords, TheStoredFormIsAnArgon2idPhcStringWithANewSaltEachTime) {
    auto first = hash_admin_password(kGood);
    auto second = hash_admin_password(kGood);
    ASSERT_TRUE(first && second);
    // The parameters are argon2 version 19, 19456 KiB of memory, two passes and one lane. Changing
    // the cost of hashing means changing this prefix too.
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_TRUE(first->starts_with(prefix)) << *first;
    // Base64 without padding turns a 16-byte salt into 22 characters and a 32-byte hash into 43,
    // and the 1 is the dollar sign between them.
    EXPECT_EQ(first->size(), prefix.size() + 22 + 1 + 43) << *first;
    EXPECT_NE(*first, *second);
    for (const auto& hash : {*first, *second}) {
        // Writing the setting directly replaces the row, which set would refuse to do for the
        // second hash. Both verify although they differ, because the salt is read from the stored
        // string itself.
        ASSERT_TRUE(store_->write_setting("admin_password", hash));
        EXPECT_TRUE(passwords_->check(kGood));
    }
}

TEST_F(AdminPasswords, TheLengthRuleCountsCharactersFirstThenBytes) {
    struct Case {
        std::string password;
        std::optional<std::string> refusal;
    };
    // This character takes two bytes in UTF-8. Twelve of them pass as 12 characters, while eleven
    // are refused although they make 22 bytes, so the minimum counts characters. The upper limit
    // counts bytes: 256 are accepted and 257 are not.
    const std::string two_byte = "\u00e9";
    const Case cases[] = {
        {.password =
             [&] {
                 std::string p;
                 for (int i = 0; i < 12; ++i)
                     p += two_byte;
                 return p;
             }(),
         .refusal = std::nullopt},
        {.password =
             [&] {
                 std::string p;
                 for (int i = 0; i < 11; ++i)
                     p += two_byte;
                 return p;
             }(),
         .refusal = "an administrator password has to be at least 12 characters long"},
        {.password = std::string(11, 'a'),
         .refusal = "an administrator password has to be at least 12 characters long"},
        {.password = std::string(256, 'a'), .refusal = std::nullopt},
        {.password = std::string(257, 'a'),
         .refusal = "an administrator password has to be shorter than 256 bytes"},
    };
    for (const auto& c : cases) {
        // set refuses once a password is stored. Without this the 256-byte row would come back as
        // already claimed, because the first row has left a password behind.
        ASSERT_TRUE(store_->delete_setting("admin_password"));
        auto claimed = passwords_->set(c.password);
        if (c.refusal) {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error(), AdminPasswordError::unusable(*c.refusal));
            EXPECT_FALSE(passwords_->is_set());
        } else {
            // The streamed text is evaluated only when the assertion fails, which matters because
            // error() must not be called on a result that holds a value.
            ASSERT_TRUE(claimed) << to_string(claimed.error());
            EXPECT_TRUE(passwords_->check(c.password));
        }
    }
}

TEST_F(AdminPasswords, AnOverLongOrUnsetPasswordChecksFalseWithoutALine) {
    EXPECT_FALSE(passwords_->is_set());
    // With no password set the answer is the same as for a wrong guess, so the caller is not told
    // that none exists.
    EXPECT_EQ(passwords_->check(kGood), std::unexpected(AdminPasswordError::wrong_password()));
    ASSERT_TRUE(passwords_->set(kGood));
    // set accepts at most 256 bytes, so a longer text cannot be the stored password. It is refused
    // without using up the once-a-minute warning.
    EXPECT_FALSE(passwords_->check(std::string(257, 'a')));
    EXPECT_TRUE(sink_->with_message(kWrongWarning).empty());
    EXPECT_TRUE(sink_->with_message(kNotChecked).empty());
}

TEST_F(AdminPasswords, WrongPasswordsWarnOncePerMinuteFromTheLastWarning) {
    ASSERT_TRUE(passwords_->set(kGood));
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto start = clock_->now();
    struct Attempt {
        std::chrono::milliseconds at;
        std::size_t warnings_so_far;
    };
    // The minute runs from the last warning and not from the last attempt. After the warning at 61
    // s, 120.9 s is only 59.9 s later and stays silent, while 121 s is exactly 60 s later and
    // warns. The last row sets the clock back to 100 s, before the previous warning, and that
    // warns as well.
    const Attempt attempts[] = {
        {.at = seconds(0), .warnings_so_far = 1},
        {.at = seconds(30), .warnings_so_far = 1},
        {.at = seconds(61), .warnings_so_far = 2},
        {.at = milliseconds(120900), .warnings_so_far = 2},
        {.at = seconds(121), .warnings_so_far = 3},
        {.at = seconds(100), .warnings_so_far = 4},
    };
    for (const auto& attempt : attempts) {
        clock_->set(start + attempt.at);
        EXPECT_FALSE(passwords_->check("not the password at all"));
        EXPECT_EQ(sink_->with_message(kWrongWarning).size(), attempt.warnings_so_far)
            << "at " << attempt.at.count() << " ms";
    }
    EXPECT_EQ(sink_->with_message(kWrongWarning)[0].level, domain::log::Level::Warn);
}

TEST_F(AdminPasswords, ClaimingTwiceOrRacingLetsExactlyOneIn) {
    ASSERT_TRUE(passwords_->set(kGood));
    EXPECT_EQ(passwords_->set("another long password"),
              std::unexpected(AdminPasswordError::already_claimed()));
    // The length rule is applied before the store is asked whether a password exists, so a short
    // one is reported as unusable even on a claimed deployment.
    EXPECT_EQ(passwords_->set("short"),
              std::unexpected(AdminPasswordError::unusable(
                  "an administrator password has to be at least 12 characters long")));

    ASSERT_TRUE(store_->delete_setting("admin_password"));
    const std::string candidates[] = {"first racer password", "second racer password"};
    // Each thread writes only its own element, and both threads join at the closing brace below,
    // so the results can be read afterwards without a lock.
    std::expected<void, AdminPasswordError> results[2];
    {
        std::jthread a([&] { results[0] = passwords_->set(candidates[0]); });
        std::jthread b([&] { results[1] = passwords_->set(candidates[1]); });
    }
    // One result has a value and the other does not, so exactly one claim succeeded. Which thread
    // wins is left open, and 1 - winner picks the other one.
    ASSERT_NE(results[0].has_value(), results[1].has_value());
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(results[1 - winner], std::unexpected(AdminPasswordError::already_claimed()));
    EXPECT_TRUE(passwords_->check(candidates[winner]));
    EXPECT_FALSE(passwords_->check(candidates[1 - winner]));
}

TEST_F(AdminPasswords, ReplacingChecksTheRuleFirstThenTheCurrentPassword) {
    ASSERT_TRUE(passwords_->set(kGood));
    // Both arguments are bad here. The error is about the new password, which shows that its rule
    // is applied before the current one is compared.
    EXPECT_EQ(passwords_->change("wrong current password", "short"),
              std::unexpected(AdminPasswordError::unusable(
                  "an administrator password has to be at least 12 characters long")));
    EXPECT_TRUE(sink_->with_message(kWrongWarning).empty()) << "the current one was not looked at";

    EXPECT_EQ(passwords_->change("wrong current password", "a new long password"),
              std::unexpected(AdminPasswordError::wrong_password()));
    EXPECT_EQ(sink_->with_message(kWrongWarning).size(), 1u);

    ASSERT_TRUE(passwords_->change(kGood, "a new long password"));
    EXPECT_FALSE(passwords_->check(kGood));
    EXPECT_TRUE(passwords_->check("a new long password"));
}

// A stored text that cannot be parsed counts as set but matches nothing, not even the identical
// text. The answer is "unavailable" and not "wrong", because no comparison took place, and it is
// logged as an error.
TEST_F(AdminPasswords, ARowThatIsNoPhcStringMatchesNothingAndSaysSo) {
    ASSERT_TRUE(store_->write_setting("admin_password", "plain text, not a hash"));
    EXPECT_TRUE(passwords_->is_set());
    EXPECT_EQ(
        passwords_->check("plain text, not a hash"),
        std::unexpected(AdminPasswordError::unavailable("the password could not be checked")));
    auto logged = sink_->with_message(kNotChecked);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, domain::log::Level::Error);
    EXPECT_TRUE(sink_->with_message(kWrongWarning).empty()) << "nobody guessed wrong";
}

// The hashing library's own failure, here memory it could not have: no verdict on the password,
// whichever was offered.
TEST_F(AdminPasswords, AHashingFailureIsNoVerdictOnThePassword) {
    ASSERT_TRUE(passwords_->set(kGood));
    // Returning false from the hook makes the hashing library fail as if it had no memory. The
    // hook is removed again below, before the last check needs to hash.
    argon2id::set_memory_hook([] { return false; });
    for (const auto& offered : {kGood, std::string("a wrong password")}) {
        EXPECT_EQ(
            passwords_->check(offered),
            std::unexpected(AdminPasswordError::unavailable("the password could not be checked")));
    }
    argon2id::set_memory_hook({});
    auto logged = sink_->with_message(kNotChecked);
    // One line for each of the two checks, although the clock did not move: the once-a-minute
    // limit applies to the wrong-password warning and not to this error.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, domain::log::Level::Error);
    EXPECT_EQ(logged[0].field("error"), "Memory allocation error");
    EXPECT_TRUE(sink_->with_message(kWrongWarning).empty());
    EXPECT_TRUE(passwords_->check(kGood)) << "and the next check, with memory, lets it in";
}

TEST_F(AdminPasswords, AVerifiedPasswordIsLetInWithoutHashingUntilItChangesOrAges) {
    ASSERT_TRUE(passwords_->set(kGood));
    std::atomic<int> computations = 0;
    // The hook runs once for each hash computation, so it works as a counter, and returning true
    // lets the computation go ahead.
    argon2id::set_memory_hook([&] {
        ++computations;
        return true;
    });
    // set does not mark the password as verified, so the first check still has to hash. Only a
    // check that succeeded spares the next ones.
    EXPECT_TRUE(passwords_->check(kGood));
    EXPECT_EQ(computations, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(passwords_->check(kGood));
    }
    EXPECT_EQ(computations, 1) << "the signed-in administrator's next requests need no hashing";
    EXPECT_FALSE(passwords_->check("correct horse battery staple"));
    EXPECT_EQ(computations, 2) << "a wrong password is hashed each time";

    // Changed: the old password is checked again, and refused.
    const std::string next = "a new administrator password";
    ASSERT_TRUE(passwords_->change(kGood, next));
    // Changing the password hashes too, so the count starts again from zero after it.
    computations = 0;
    EXPECT_EQ(passwords_->check(kGood), std::unexpected(AdminPasswordError::wrong_password()));
    EXPECT_EQ(computations, 1);
    EXPECT_TRUE(passwords_->check(next));
    EXPECT_TRUE(passwords_->check(next));
    // One computation for the refused old password and one for the first check of the new one. The
    // second check of the new one adds none.
    EXPECT_EQ(computations, 2);
    // Replaced at the server's terminal: forgotten as well.
    ASSERT_TRUE(passwords_->replace_admin_password(next));
    // The password is the same text as before, yet the earlier verification no longer counts once
    // the stored hash is replaced. That takes the count from 2 to 4.
    EXPECT_TRUE(passwords_->check(next));
    EXPECT_EQ(computations, 4) << "one to keep the new hash, one to check against it";

    // Moving the clock by exactly the lasting time is already enough to end it, so the limit
    // itself is outside the period.
    clock_->advance(VerifiedCredentials::kLasting);
    EXPECT_TRUE(passwords_->check(next));
    EXPECT_EQ(computations, 5) << "checked again once its while is over";
    // The hook refers to the local counter, so it has to be gone before this function returns.
    argon2id::set_memory_hook({});
}

// An unreadable row must not look like an unclaimed deployment. If it counted as unset, the next
// caller of set could claim the admin surface while a password is in fact stored.
TEST_F(AdminPasswords, ARowThatCannotBeReadCountsAsSetAndLetsNobodyIn) {
    make_unreadable("admin_password");
    EXPECT_TRUE(passwords_->is_set());
    EXPECT_FALSE(passwords_->check(kGood));
    EXPECT_EQ(passwords_->set(kGood), std::unexpected(AdminPasswordError::already_claimed()));
    EXPECT_FALSE(sink_->with_message(kNotRead).empty());
}

TEST_F(AdminPasswords, AStoreThatCannotBeReadIsNoVerdictOnThePassword) {
    ASSERT_TRUE(passwords_->set(kGood));
    make_unreadable("admin_password");
    for (const auto& offered : {kGood, std::string("a wrong password")}) {
        EXPECT_EQ(
            passwords_->check(offered),
            std::unexpected(AdminPasswordError::unavailable("the password could not be checked")));
    }
    // The right and the wrong password get the same answer, and each check logs its own line. The
    // error names the column and both types, which comes from the BLOB that make_unreadable wrote.
    auto logged = sink_->with_message(kNotRead);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, domain::log::Level::Error);
    EXPECT_EQ(logged[0].field("error"), "column 0 (value) holds BLOB where TEXT was expected");
    EXPECT_TRUE(sink_->with_message(kWrongWarning).empty()) << "nobody guessed wrong";
}

TEST_F(AdminPasswords, OurHashesAndTheLibrarysOwnAreInterchangeable) {
    auto ours = hash_admin_password(kGood);
    ASSERT_TRUE(ours);
    EXPECT_EQ(argon2id_verify(ours->c_str(), kGood.data(), kGood.size()), ARGON2_OK);
    EXPECT_EQ(argon2id_verify(ours->c_str(), "other", 5), ARGON2_VERIFY_MISMATCH);

    // Exactly 16 characters, to agree with the salt length passed to argon2_encodedlen below.
    const std::string salt = "sixteen byte slt";
    std::string theirs(argon2_encodedlen(2, 19456, 1, 16, 32, Argon2_id), '\0');
    ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, kGood.data(), kGood.size(), salt.data(),
                                    salt.size(), 32, theirs.data(), theirs.size()),
              ARGON2_OK);
    // argon2_encodedlen includes room for the terminating zero and the library writes a C string,
    // so the text is cut there. Otherwise the stored setting would carry zero bytes at its end.
    theirs.resize(theirs.find('\0'));
    ASSERT_TRUE(store_->write_setting("admin_password", theirs));
    EXPECT_TRUE(passwords_->check(kGood));
    EXPECT_EQ(passwords_->check("correct horse battery staple"),
              std::unexpected(AdminPasswordError::wrong_password()));
}

TEST_F(AdminPasswords, ChecksBeyondTheShortQueueAreTurnedAwayAtOnce) {
    ASSERT_TRUE(passwords_->set(kGood));
    // Eight callers more than can run and wait together. The threads need not all arrive at the
    // same moment, so the test cannot demand that a certain number is turned away.
    const std::size_t callers = HashingTurns::kRunning + HashingTurns::kWaiting + 8;
    std::vector<std::expected<void, AdminPasswordError>> results(callers);
    {
        // Leaving this scope joins all the threads. The results vector already has its full size,
        // so the references held by the threads stay valid.
        std::vector<std::jthread> checks;
        for (auto& result : results) {
            checks.emplace_back([&] { result = passwords_->check("not the password"); });
        }
    }
    std::size_t busy = 0;
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        if (result.error().kind == AdminPasswordError::Kind::Busy) {
            EXPECT_EQ(result.error().text,
                      "too many passwords are being checked at once; try again in a moment");
            ++busy;
        } else {
            EXPECT_EQ(result.error(), AdminPasswordError::wrong_password());
        }
    }
    // Only an upper limit is certain: at least as many callers as there are running turns must
    // have been checked and told that the password is wrong. Zero busy answers would pass too.
    EXPECT_LE(busy, callers - HashingTurns::kRunning) << "those with a turn were checked";
    EXPECT_TRUE(passwords_->check(kGood)) << "and the next one gets its turn";
}

// The queue itself, with its running turns held by the test: which caller is turned away does not
// depend on how the threads happen to be scheduled.
TEST(HashingTurnsQueue, OneCallerMoreThanTheQueueHoldsIsTurnedAwayAtOnceAndTheOthersGetTurns) {
    HashingTurns turns;
    for (std::size_t i = 0; i < HashingTurns::kRunning; ++i) {
        ASSERT_TRUE(turns.take());
    }
    std::atomic<std::size_t> granted = 0;
    std::atomic<std::size_t> refused = 0;
    velmarin::testing::Event turned_away;
    // The outcome is stored here and checked only after the scope. An ASSERT that returned while
    // the turns were held would join callers still waiting for one, and the test would hang.
    bool refused_while_held = false;
    {
        std::vector<std::jthread> callers;
        // The queue has kWaiting places and no turn is free, so exactly one of these callers finds
        // no place.
        for (std::size_t i = 0; i < HashingTurns::kWaiting + 1; ++i) {
            callers.emplace_back([&] {
                if (turns.take()) {
                    ++granted;
                    turns.give_back();
                } else {
                    ++refused;
                    turned_away.notify();
                }
            });
        }
        // Nobody may run while both turns are held, so the one turned away was not kept waiting.
        refused_while_held = turned_away.wait() && granted == 0;
        // The turns have to be freed inside this scope, because the waiting callers finish only
        // when they get one and are joined at the closing brace. Each passes its turn on with
        // give_back, so a few turns serve the whole queue.
        for (std::size_t i = 0; i < HashingTurns::kRunning; ++i) {
            turns.give_back();
        }
    }
    EXPECT_TRUE(refused_while_held) << refused << " turned away, " << granted << " granted";
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(granted, HashingTurns::kWaiting) << "every waiting caller gets its turn";
}

// Both running turns held by one requester that also waits for a third: a freed turn goes to the
// requester running none, though it came later, and one requester never holds every place.
TEST(HashingTurnsQueue, AFreedTurnGoesToTheRequesterRunningFewestAndNoneHoldsEveryPlace) {
    HashingTurns turns;
    for (std::size_t i = 0; i < HashingTurns::kRunning; ++i) {
        ASSERT_TRUE(turns.take("busy"));
    }
    std::mutex order_mutex;
    std::vector<std::string> order;
    // The name is copied into the thread because the parameter is gone once waiter returns. The
    // thread keeps the turn it gets, and the test gives it back later under the same name.
    auto waiter = [&](std::string requester) {
        return std::jthread([&, requester] {
            if (turns.take(requester)) {
                std::lock_guard lock(order_mutex);
                order.push_back(requester);
            }
        });
    };
    {
        auto first = waiter("busy");
        // Waiting for the count to reach 1 before starting the second thread fixes the order of
        // arrival, so "busy" is certain to be ahead in the queue.
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return turns.waiting() == 1; }));
        auto second = waiter("quiet");
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return turns.waiting() == 2; }));
        turns.give_back("busy");
        ASSERT_TRUE(velmarin::testing::wait_until([&] {
            std::lock_guard lock(order_mutex);
            return !order.empty();
        }));
        {
            std::lock_guard lock(order_mutex);
            EXPECT_EQ(order, std::vector<std::string>{"quiet"});
        }
        // "busy" now runs nothing and is the only one left waiting, so the freed turn goes to it.
        turns.give_back("busy");
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return turns.waiting() == 0; }));
    }
    // One turn is still held by each of the two requesters. Both have to be returned, or the loop
    // below could not take all the running turns.
    turns.give_back("busy");
    turns.give_back("quiet");

    // One requester fills its share; the places left are somebody else's.
    std::vector<std::jthread> holders;
    for (std::size_t i = 0; i < HashingTurns::kRunning; ++i) {
        ASSERT_TRUE(turns.take("flood"));
    }
    // Running and waiting callers count together towards kPerRequester, so the loop starts at
    // kRunning and adds only what is left of the share.
    for (std::size_t i = HashingTurns::kRunning; i < HashingTurns::kPerRequester; ++i) {
        holders.emplace_back([&] {
            if (turns.take("flood")) {
                turns.give_back("flood");
            }
        });
    }
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] { return turns.waiting() == HashingTurns::kPerRequester - HashingTurns::kRunning; }));
    EXPECT_FALSE(turns.take("flood")) << "past its share, at once";
    // This caller is expected to get a place although "flood" has used up its share. The count
    // below, one higher than before, shows it was queued and not refused.
    std::jthread other([&] {
        EXPECT_TRUE(turns.take("administrator"));
        turns.give_back("administrator");
    });
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return turns.waiting() == HashingTurns::kPerRequester - HashingTurns::kRunning + 1;
    }));
    // The waiting threads are joined when the test function ends, so the turns must be free by
    // then. turns is declared before the threads and therefore outlives them.
    for (std::size_t i = 0; i < HashingTurns::kRunning; ++i) {
        turns.give_back("flood");
    }
}

// The result says whether a key was turned into the password. The old key is removed in both cases
// where one existed, so a second call finds nothing to do.
TEST_F(AdminPasswords, AdoptionTurnsTheOldKeyIntoThePasswordOnlyWhenNoneIsSet) {
    // No key: nothing changes.
    EXPECT_EQ(passwords_->adopt_legacy_admin_key(), false);
    EXPECT_FALSE(passwords_->is_set());

    // A key and no password: the key, however short, becomes the password.
    ASSERT_TRUE(store_->write_setting("admin_key", "old"));
    EXPECT_EQ(passwords_->adopt_legacy_admin_key(), true);
    EXPECT_EQ(store_->read_setting("admin_key").value(), std::nullopt);
    EXPECT_TRUE(passwords_->check("old"));
    EXPECT_EQ(passwords_->adopt_legacy_admin_key(), false);

    // A key beside a password: the key goes, the password stays.
    const auto hash = store_->read_setting("admin_password").value();
    ASSERT_TRUE(store_->write_setting("admin_key", "older"));
    EXPECT_EQ(passwords_->adopt_legacy_admin_key(), false);
    EXPECT_EQ(store_->read_setting("admin_key").value(), std::nullopt);
    // The row is compared as stored and not through a check: a fresh hash of the same password
    // would have another salt and differ.
    EXPECT_EQ(store_->read_setting("admin_password").value(), hash);
}

TEST_F(AdminPasswords, AdoptionKeepsTheOldKeyWhenThePasswordRowCannotBeRead) {
    ASSERT_TRUE(store_->write_setting("admin_key", "old"));
    make_unreadable("admin_password");
    auto adopted = passwords_->adopt_legacy_admin_key();
    // This looks for an error, not for the value false. A plain false would mean there was nothing
    // to adopt, which cannot be known while the password row is unreadable, so the old key has to
    // remain.
    ASSERT_FALSE(adopted);
    EXPECT_EQ(to_string(adopted.error()), "column 0 (value) holds BLOB where TEXT was expected");
    EXPECT_EQ(store_->read_setting("admin_key").value(), std::optional<std::string>("old"));

    make_unreadable("admin_key");
    EXPECT_FALSE(passwords_->adopt_legacy_admin_key());
}

}  // namespace
}  // namespace velmarin::infra

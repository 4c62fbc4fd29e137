/*
 * Tests the relay sweep against a fake store, clock and log sink but with real take files on disk,
 * so a dropped row and its deleted file can be checked separately. The fixture ages entries by
 * back-dating them from the fake clock, and the sweep under test shares the fixture's store and
 * blob directory, which is how a test sees its effects. Most cases call a single pass directly;
 * the last two drive the hourly loop, one with a scripted ticker and one on a real thread that is
 * told to stop.
 */
#include "server/relay_sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "infra/store/relay_blobs.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/app/fakes/relay_fake.hpp"

namespace velmarin::server {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLogSink;
using app::testing::FakeRelayStore;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock::time_point;

// The first reading is the start of the schedule; every later one is `later`, as if the machine
// had slept right after the sweep began. Sleeping ends the run.
class JumpingTicker final : public SweepTicker {
  public:
    explicit JumpingTicker(std::chrono::seconds later) : later_(later) {}
    Steady now() const override { return readings_++ == 0 ? Steady{} : Steady{} + later_; }
    bool sleep_until(std::stop_token, Steady when) override {
        slept_until.push_back(when);
        return false;
    }
    std::vector<Steady> slept_until;

  private:
    std::chrono::seconds later_;
    // Mutable because now() is const yet has to tell its first call from the later ones.
    mutable int readings_ = 0;
};

class RelaySweepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side out of each other's
        // files.
        data_ = std::filesystem::temp_directory_path() /
                ("velmarin-sweep-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, so a run that died before TearDown could have left files under
        // this same name.
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        blobs_ = *infra::RelayBlobDirectory::create(data_);
        log_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        std::filesystem::remove_all(data_);
    }

    std::chrono::sys_seconds ago(std::chrono::seconds age) {
        // Flooring can only make an entry up to a second older than asked, never younger.
        return std::chrono::floor<std::chrono::seconds>(clock_->now() - age);
    }
    // Leaves a take both as a store row and as a file named by the row's id. The 3 given to the
    // store equals the number of bytes written.
    std::int64_t held(std::chrono::seconds age) {
        const auto id = store_->put_audio(a_, b_, 3, ago(age));
        EXPECT_TRUE(blobs_->write(id, std::vector<std::uint8_t>{1, 2, 3}));
        return id;
    }
    RelaySweep sweep(std::shared_ptr<SweepTicker> ticker = std::make_shared<SteadyTicker>()) {
        return RelaySweep(std::make_shared<app::RelayUseCase>(store_, blobs_, clock_), blobs_,
                          std::move(ticker));
    }
    // Spells out the on-disk path itself instead of asking the blob directory, so a change to that
    // layout must be repeated here, or the checks for a missing file would pass for nothing.
    bool has_file(std::int64_t id) {
        return std::filesystem::exists(data_ / "relay" / (std::to_string(id) + ".bin"));
    }

    std::filesystem::path data_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    // Built from clock_, so it must stay declared after it: members are initialised in declaration
    // order.
    std::shared_ptr<FakeRelayStore> store_ = std::make_shared<FakeRelayStore>(clock_);
    std::shared_ptr<infra::RelayBlobDirectory> blobs_;
    std::shared_ptr<FakeLogSink> log_;
    domain::DeviceId a_ = domain::DeviceId("a"), b_ = domain::DeviceId("b");
};

// The ages straddle both limits: 31 and 29 days for envelopes, 8 and 6 days for takes. One of each
// kind goes and one stays, hence the "1" in both log fields.
TEST_F(RelaySweepTest, DropsWhatIsOldWithItsFilesAndSaysHowMuch) {
    store_->put_envelope(a_, b_, ago(31 * 24h));
    const auto young_envelope = store_->put_envelope(a_, b_, ago(29 * 24h));
    const auto old_take = held(8 * 24h);
    const auto young_take = held(6 * 24h);

    sweep().pass();

    ASSERT_EQ(store_->envelopes().size(), 1u);
    EXPECT_EQ(store_->envelopes()[0].id, young_envelope);
    ASSERT_EQ(store_->audio().size(), 1u);
    EXPECT_EQ(store_->audio()[0].id, young_take);
    EXPECT_FALSE(has_file(old_take));
    EXPECT_TRUE(has_file(young_take));
    const auto lines = log_->with_message("what nobody came back for was dropped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "velmarin_server");
    EXPECT_EQ(lines[0].field("envelopes"), "1");
    EXPECT_EQ(lines[0].field("takes"), "1");
}

TEST_F(RelaySweepTest, NothingOldEnoughLogsNothing) {
    const auto envelope = store_->put_envelope(a_, b_, ago(29 * 24h));
    const auto take = held(6 * 24h);
    sweep().pass();
    ASSERT_EQ(store_->envelopes().size(), 1u);
    EXPECT_EQ(store_->envelopes()[0].id, envelope);
    ASSERT_EQ(store_->audio().size(), 1u);
    EXPECT_EQ(store_->audio()[0].id, take);
    EXPECT_TRUE(has_file(take));
    EXPECT_TRUE(log_->with_message("what nobody came back for was dropped").empty());
    EXPECT_TRUE(log_->with_message("the relay could not be swept").empty());
}

// The drop of the second take fails after the first has gone. The first file must still be
// removed, since its row no longer exists to lead a later pass to it, while the second and third
// keep theirs.
TEST_F(RelaySweepTest, FilesOfTakesDroppedBeforeAFailureStillGo) {
    const auto first = held(9 * 24h);
    const auto second = held(8 * 24h);
    const auto third = held(8 * 24h);
    store_->fail_drop_of(second);

    sweep().pass();

    EXPECT_FALSE(has_file(first));
    EXPECT_TRUE(has_file(second));
    EXPECT_TRUE(has_file(third));
    EXPECT_TRUE(log_->with_message("what nobody came back for was dropped").empty());
    const auto warnings = log_->with_message("the relay could not be swept");
    ASSERT_EQ(warnings.size(), 1u);
    // The wording of the error is left open; anything but this marker passes.
    EXPECT_NE(warnings[0].field("error"), "<absent>");
}

TEST_F(RelaySweepTest, ATakeLeftAgainWhileTheSweepRanKeepsItsFile) {
    const auto resent = held(8 * 24h);
    // The take is old when the pass lists it but is left anew before it is dropped, so deleting by
    // the earlier list alone would lose a file still in use.
    store_->resend_after_listing(resent);
    sweep().pass();
    EXPECT_TRUE(has_file(resent));
    EXPECT_EQ(store_->audio().size(), 1u);
    EXPECT_TRUE(log_->with_message("what nobody came back for was dropped").empty());
}

TEST_F(RelaySweepTest, MissedHoursAreSweptBackToBackThenTheScheduleGoesOn) {
    auto ticker = std::make_shared<JumpingTicker>(3h + 30min);
    // Nobody requests a stop through this token, so the run ends only because the ticker's sleep
    // returns false.
    sweep(ticker).run(std::stop_source().get_token());
    // At once, then the three hours the machine missed; then it waits for the fifth.
    EXPECT_EQ(store_->envelope_cutoffs().size(), 4u);
    ASSERT_EQ(ticker->slept_until.size(), 1u);
    // Deadlines count from the start of the schedule, not from the late wake-up: 4h, where adding
    // an hour to the 3h 30min reading would give 4h 30min.
    EXPECT_EQ(ticker->slept_until[0], Steady{} + 4h);
}

TEST_F(RelaySweepTest, AStopWhileWaitingEndsTheTaskAtOnce) {
    std::stop_source stop;
    auto task = std::jthread([&, s = sweep()]() mutable { s.run(stop.get_token()); });
    // Waits for the first pass to reach the store; a stop requested sooner could end the run with
    // no cutoff recorded.
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return !store_->envelope_cutoffs().empty(); }));
    stop.request_stop();
    task.join();
    // A single cutoff shows that the stop broke off the wait without setting off another pass.
    EXPECT_EQ(store_->envelope_cutoffs().size(), 1u);
}

}  // namespace
}  // namespace velmarin::server

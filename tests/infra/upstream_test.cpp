/*
 * Checks the periodic question about newer releases against a local release service: when it is
 * asked, which answers change the remembered version, and what is logged. The task waits before
 * each check, and the tests replace that wait with a script, so periods of a day pass at once and
 * the number of checks is fixed. Other tests call the check directly to reach single answers, a
 * slow service or a stop during the request.
 */
#include "infra/upstream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "origin.hpp"
#include "stand_ins.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/client_updates_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using app::testing::FakeLogSink;
using app::testing::FakeUpdatePolicy;
using infra::Upstream;
using velmarin::testing::Origin;
using velmarin::testing::ReleaseCheck;

// Waits that return at once, as a test scripts them: each answers whether the task goes on, and
// every wait asked for is recorded. With the script used up, the task is stopped.
struct ScriptedWaits {
    std::deque<bool> answers;
    std::vector<std::chrono::seconds> asked;

    // The returned function keeps a pointer to this object, so the object has to outlive the task
    // that uses it.
    infra::CheckWait wait() {
        return [this](std::stop_token, std::chrono::seconds period) {
            asked.push_back(period);
            if (answers.empty()) {
                return false;
            }
            const bool go_on = answers.front();
            answers.pop_front();
            return go_on;
        };
    }
};

class ReleaseCheckTask : public ::testing::Test {
  protected:
    void SetUp() override { log_ = FakeLogSink::install(); }
    void TearDown() override { FakeLogSink::uninstall(); }

    // Without a policy the checks are not held back; a test passes one only to switch them off.
    Upstream upstream(std::shared_ptr<app::UpdatePolicy> policy = nullptr,
                      std::chrono::milliseconds timeout = Upstream::kTimeout) {
        return Upstream(service_.endpoint(), "1.7.1", std::move(policy), timeout);
    }
    // Runs the task through `checks` checks.
    void run_checks(Upstream& upstream, int checks) {
        // The script holds one true per check. The wait after the last check finds it empty and
        // ends the task, so 2 checks mean 3 waits.
        ScriptedWaits waits;
        waits.answers.assign(static_cast<std::size_t>(checks), true);
        infra::update_check_task(upstream, {}, 300s, waits.wait());
    }
    std::vector<app::testing::LoggedEvent> failures() const {
        return log_->with_message("could not ask about newer versions");
    }

    Origin origin_;
    // Built from origin_, which therefore has to be declared before it.
    ReleaseCheck service_{origin_};
    std::shared_ptr<FakeLogSink> log_;
};

TEST_F(ReleaseCheckTask, AStopBeforeTheFirstCheckSendsNothing) {
    service_.answer_version("1.7.2");
    auto checker = upstream();
    ScriptedWaits waits;
    infra::update_check_task(checker, {}, 300s, waits.wait());
    // The first wait already ends the task, so exactly one period was asked for and no request
    // went out.
    EXPECT_EQ(waits.asked, std::vector<std::chrono::seconds>{300s});
    EXPECT_EQ(service_.asked(), 0u);
    EXPECT_EQ(checker.published(), std::nullopt);
}

TEST_F(ReleaseCheckTask, ANewerReleaseIsLoggedAtEveryCheckAndRemembered) {
    service_.answer_version("1.7.2");
    auto checker = upstream();
    ScriptedWaits waits;
    // Two waits let the task go on and the third ends it: two checks. The first wait is the 300 s
    // passed in, the later ones are 86,400 s, one day.
    waits.answers = {true, true, false};
    infra::update_check_task(checker, {}, 300s, waits.wait());

    EXPECT_EQ(waits.asked, (std::vector<std::chrono::seconds>{300s, 86'400s, 86'400s}));
    EXPECT_EQ(service_.asked(), 2u);
    EXPECT_EQ(checker.published(), "1.7.2");
    const auto newer = log_->with_message("a newer Velmarin server has been published");
    // The same release is found twice and logged twice; having been logged before does not silence
    // it.
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer[0].level, domain::log::Level::Info);
    EXPECT_EQ(newer[0].target, "velmarin_infra::upstream");
    EXPECT_EQ(newer[0].field("running"), "1.7.1");
    EXPECT_EQ(newer[0].field("published"), "1.7.2");
    // The request carries nothing about this server.
    const auto request = origin_.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/release");
    EXPECT_FALSE(request.headers.contains("user-agent"));
}

TEST_F(ReleaseCheckTask, EachAnswerSetsOrKeepsThePublishedVersion) {
    struct Case {
        const char* name;
        std::function<void()> answer;
        std::optional<std::string> published;  // starting from 1.7.2 known
        bool failed;
    };
    // The rows fall into three groups. A version string that does not count as newer than 1.7.1
    // clears what was known, and "2.0" with its two parts is among them. JSON without a version
    // string keeps 1.7.2 silently. An answer that cannot be parsed, is too long or has an error
    // status keeps it and logs a failure.
    const std::vector<Case> cases = {
        {"same", [&] { service_.answer_version("1.7.1"); }, std::nullopt, false},
        {"older", [&] { service_.answer_version("1.6.9"); }, std::nullopt, false},
        {"two parts", [&] { service_.answer_version("2.0"); }, std::nullopt, false},
        {"a number", [&] { service_.answer_body(R"({"version": 2})"); }, "1.7.2", false},
        {"no member", [&] { service_.answer_body(R"({"release": "9.9.9"})"); }, "1.7.2", false},
        {"an array", [&] { service_.answer_body(R"(["9.9.9"])"); }, "1.7.2", false},
        {"not JSON", [&] { service_.answer_body("<html>"); }, "1.7.2", true},
        {"too long",
         [&] {
             service_.answer_body(R"({"version": "9.9.9", "pad": ")" + std::string(70'000, 'x') +
                                  "\"}");
         },
         "1.7.2", true},
        {"503", [&] { service_.answer_status(503); }, "1.7.2", true},
    };
    for (const auto& c : cases) {
        log_ = FakeLogSink::install();
        auto checker = upstream();
        // The first check makes 1.7.2 known, so that the second one can show whether it is kept or
        // cleared. It also accounts for the single log line about a newer server; the second check
        // must add none.
        service_.answer_version("1.7.2");
        checker.check();
        ASSERT_EQ(checker.published(), "1.7.2");
        c.answer();
        checker.check();
        EXPECT_EQ(checker.published(), c.published) << c.name;
        EXPECT_EQ(failures().size(), c.failed ? 1u : 0u) << c.name;
        EXPECT_EQ(log_->with_message("a newer Velmarin server has been published").size(), 1u)
            << c.name;
    }
}

TEST_F(ReleaseCheckTask, A503IsNamedWithTheEndpointAtDebug) {
    service_.answer_status(503);
    auto checker = upstream();
    run_checks(checker, 1);
    const auto failed = failures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, domain::log::Level::Debug);
    EXPECT_EQ(failed[0].field("error"), service_.endpoint() + " answered 503 Service Unavailable");
}

TEST_F(ReleaseCheckTask, WithChecksOffNothingIsAskedAndNothingIsKnown) {
    auto policy = std::make_shared<FakeUpdatePolicy>();
    service_.answer_version("1.7.2");
    auto checker = upstream(policy);
    checker.check();
    ASSERT_EQ(checker.published(), "1.7.2");

    // The policy object is shared with the checker, so the change takes effect without building a
    // new one. The request count stays at 1 from the earlier check, and the version already known
    // is no longer given out.
    policy->ask_upstream = false;
    run_checks(checker, 2);
    EXPECT_EQ(service_.asked(), 1u);
    EXPECT_EQ(checker.published(), std::nullopt);
}

TEST_F(ReleaseCheckTask, AServiceTooSlowToAnswerIsAFailedCheck) {
    service_.answer_version("1.7.2", 5s);
    // The service answers after 5 s but the limit is 300 ms, so the check has to give up by
    // itself.
    auto checker = upstream(nullptr, 300ms);
    checker.check();
    const auto failed = failures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error").find("timed out"), std::string::npos)
        << failed[0].field("error");
    EXPECT_EQ(checker.published(), std::nullopt);
}

TEST_F(ReleaseCheckTask, AStopEndsACheckUnderWayWithoutAWord) {
    service_.answer_version("1.7.2", 60s);
    auto checker = upstream();
    std::stop_source stop;
    std::thread check([&] { checker.check(stop.get_token()); });
    // Waits for the request to arrive, so that the stop hits a check that is waiting for its
    // answer and not one that has yet to start.
    const bool asked = velmarin::testing::wait_until([&] { return service_.asked() > 0; });
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    // Joined before the first assertion, because leaving the test with a joinable std::thread
    // would end the process.
    check.join();
    ASSERT_TRUE(asked) << "the check never reached the service";
    // The answer is held back for 60 s, so returning within 15 s shows that the check did not wait
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(checker.published(), std::nullopt);
}

TEST_F(ReleaseCheckTask, AnAddressThatDoesNotAnswerIsAFailedCheck) {
    // Points at port 1 on the loopback address, where no server is expected to listen, instead of
    // at the release service.
    Upstream checker("http://127.0.0.1:1/release", "1.7.1", nullptr);
    checker.check();
    EXPECT_EQ(failures().size(), 1u);
}

}  // namespace

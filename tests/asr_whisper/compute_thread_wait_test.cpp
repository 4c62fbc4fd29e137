// The wait the decode threads get at their barriers, by what the operator set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "asr_whisper/ffi.hpp"

namespace velmarin::asr {
namespace {

// Checks what let_compute_threads_sleep leaves in the environment for several combinations of
// OMP_WAIT_POLICY and GOMP_SPINCOUNT. A case puts both variables in place through SetFor guards,
// makes the call twice and reads both back, with nullopt standing for an unset variable from input
// to comparison. The expected rule is that kComputeThreadSpins is filled in when neither variable
// is set, and that a value in either one leaves both as they were. The environment belongs to the
// whole process, so the guards must outlive the checks and no other thread may touch these
// variables meanwhile.
std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Unset and empty are different states: getenv gives null for the first and an empty string for
// the second, so nullopt has to remove the variable.
void write_variable(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Gives the variable the value for the test, and its own back after it.
class SetFor {
  public:
    // The initializer list reads the old value before the body overwrites it. Only the pointer to
    // the name is kept, so the name must outlive the guard, as the string literals here do.
    SetFor(const char* name, const std::optional<std::string>& value)
        : name_(name), saved_(read_variable(name)) {
        write_variable(name, value);
    }
    // Also undoes what the tested code wrote: in nothing_set the spin count ends as
    // kComputeThreadSpins, and a variable that was unset before the test is removed again.
    ~SetFor() { write_variable(name_, saved_); }
    SetFor(const SetFor&) = delete;
    SetFor& operator=(const SetFor&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

struct WaitCase {
    const char* name;
    std::optional<std::string> policy;  // OMP_WAIT_POLICY as the operator left it
    std::optional<std::string> spins;   // GOMP_SPINCOUNT as the operator left it
    // A nullopt here demands that the variable is still absent, not that it goes unchecked.
    std::optional<std::string> policy_after;
    std::optional<std::string> spins_after;
};

// The case's name alone in the test's name.
void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class ComputeThreadWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ComputeThreadWait, ASpinBeforeSleepingUnlessTheOperatorChose) {
    const auto& c = GetParam();
    // Both variables are guarded even when the case leaves them unset, so a value inherited from
    // the shell that runs the tests cannot decide the outcome.
    SetFor policy("OMP_WAIT_POLICY", c.policy);
    SetFor spins("GOMP_SPINCOUNT", c.spins);

    let_compute_threads_sleep();
    // Called again as the runtime loads: what the first call chose stands.
    let_compute_threads_sleep();

    EXPECT_EQ(read_variable("OMP_WAIT_POLICY"), c.policy_after);
    EXPECT_EQ(read_variable("GOMP_SPINCOUNT"), c.spins_after);
}

// The policy cases expect no spin count at all, since a policy alone already counts as a choice.
// The value "0" guards against a test on the number instead of on presence: it must survive like
// any other.
INSTANTIATE_TEST_SUITE_P(ByOperator, ComputeThreadWait,
                         ::testing::Values(WaitCase{.name = "nothing_set",
                                                    .policy = std::nullopt,
                                                    .spins = std::nullopt,
                                                    .policy_after = std::nullopt,
                                                    .spins_after = kComputeThreadSpins},
                                           WaitCase{.name = "policy_active",
                                                    .policy = "active",
                                                    .spins = std::nullopt,
                                                    .policy_after = "active",
                                                    .spins_after = std::nullopt},
                                           WaitCase{.name = "policy_passive",
                                                    .policy = "passive",
                                                    .spins = std::nullopt,
                                                    .policy_after = "passive",
                                                    .spins_after = std::nullopt},
                                           WaitCase{.name = "spins_infinite",
                                                    .policy = std::nullopt,
                                                    .spins = "infinite",
                                                    .policy_after = std::nullopt,
                                                    .spins_after = "infinite"},
                                           WaitCase{.name = "spins_zero",
                                                    .policy = std::nullopt,
                                                    .spins = "0",
                                                    .policy_after = std::nullopt,
                                                    .spins_after = "0"},
                                           WaitCase{.name = "both",
                                                    .policy = "active",
                                                    .spins = "1000",
                                                    .policy_after = "active",
                                                    .spins_after = "1000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmarin::asr

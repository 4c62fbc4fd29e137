/*
 * Checks the bound on the audio that running dictations hold in memory, and who has to yield when
 * it is reached. bound_for derives the bound from the machine's memory and a control group's
 * limit. A dictation comes from begin, states its total through hold, may be marked finished, and
 * gives its audio back when destroyed. When a hold would pass the bound, either the asker is
 * refused through hold's result or another dictation gives way and learns of it through the
 * callback passed to begin.
 */
#include "services/audio_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmarin::services {
namespace {

constexpr std::uint64_t kMib = std::uint64_t{1} << 20;
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

// The samples whose floats fill `kib` KiB.
constexpr std::uint64_t samples_of(std::uint64_t kib) {
    // With four-byte floats a KiB is 256 samples, so 600 KiB comes to 153,600.
    return kib * 1024 / sizeof(float);
}

TEST(AudioMemorySize, AQuarterOfTheMachineWithinAFloorAndACap) {
    struct Case {
        std::uint64_t physical;
        std::uint64_t bound;
    };
    // A quarter of 1 GiB is 256 MiB and is raised to the floor of 512 MiB; a quarter of 64 GiB is
    // 16 GiB and is cut to the cap of 8 GiB. Zero stands for a size that couldn't be found out and
    // gets the floor.
    for (const auto& c :
         {Case{.physical = 0, .bound = 512 * kMib}, Case{.physical = 1 * kGib, .bound = 512 * kMib},
          Case{.physical = 4 * kGib, .bound = 1 * kGib},
          Case{.physical = 16 * kGib, .bound = 4 * kGib},
          Case{.physical = 64 * kGib, .bound = 8 * kGib}}) {
        EXPECT_EQ(AudioMemory::bound_for({.machine = c.physical, .limit = std::nullopt}), c.bound)
            << c.physical;
    }
    // The machine running the test must report a real size, not the zero for unknown.
    EXPECT_GT(AudioMemory::physical_memory(), 0u);
}

// A container's or a service unit's memory limit below the machine's memory sizes the bound in its
// place, its floor at most half the limit, so that audio alone never reaches it.
TEST(AudioMemorySize, AQuarterOfAControlGroupsLimitBelowTheMachine) {
    struct Case {
        std::uint64_t machine;
        std::optional<std::uint64_t> limit;
        std::uint64_t bound;
    };
    // Under an 800 MiB limit a quarter is 200 MiB, and the floor is the smaller of 512 MiB and
    // half the limit, so the bound is 400 MiB. Under 1536 MiB half is 768 MiB, so the floor stays
    // at 512 MiB and lifts the quarter of 384 MiB. A machine size of zero mustn't be compared as
    // if it were a size, or every limit would seem to lie above the machine and be ignored.
    for (const auto& c : {
             // A limit at or above the machine's memory changes nothing.
             Case{.machine = 64 * kGib, .limit = 64 * kGib, .bound = 8 * kGib},
             Case{.machine = 16 * kGib, .limit = 1024 * kGib, .bound = 4 * kGib},
             Case{.machine = 1 * kGib, .limit = 4 * kGib, .bound = 512 * kMib},
             // Below it, a quarter of the limit within the cap.
             Case{.machine = 64 * kGib, .limit = 48 * kGib, .bound = 8 * kGib},
             Case{.machine = 64 * kGib, .limit = 8 * kGib, .bound = 2 * kGib},
             Case{.machine = 64 * kGib, .limit = 2 * kGib, .bound = 512 * kMib},
             // The floor, at most half the limit.
             Case{.machine = 64 * kGib, .limit = 1536 * kMib, .bound = 512 * kMib},
             Case{.machine = 64 * kGib, .limit = 800 * kMib, .bound = 400 * kMib},
             Case{.machine = 64 * kGib, .limit = 256 * kMib, .bound = 128 * kMib},
             // The machine's memory unknown: the limit sizes it.
             Case{.machine = 0, .limit = 8 * kGib, .bound = 2 * kGib},
             Case{.machine = 0, .limit = 512 * kMib, .bound = 256 * kMib},
         }) {
        EXPECT_EQ(AudioMemory::bound_for({.machine = c.machine, .limit = c.limit}), c.bound)
            << "machine " << (c.machine >> 20) << " MiB, limit " << (*c.limit >> 20) << " MiB";
    }
}

// One thing a dictation does: begins (at its first step) and holds `kib` in all, its audio then
// all in when `finish`; or ends, when `end`.
struct Step {
    std::string dictation;
    // Whom the dictation weighs on from this step on. It may change between steps, and the
    // dictation's whole weight moves with it: once t1 and t2 are held for address:x, party a holds
    // nothing and a1 can push out t2.
    std::string party;
    std::uint64_t kib = 0;
    bool finish = false;
    bool end = false;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // The dictations refused when they asked to hold more.
    std::set<std::string> refused;
    // The dictations that gave way to another's, each with whether its audio was all in.
    std::map<std::string, bool> ended;
};

// A bound of 1 MiB (1,024 KiB) shared by workstations a, b and c.
TEST(AudioMemoryShare, PastTheBoundTheHeaviestsNewestDictationGivesWay) {
    // When a hold would pass the bound, the party holding the most has to yield, counted with what
    // is being asked for. Within that party a dictation still arriving goes before one all in, and
    // among equals the newest goes. In the newcomer case 500 + 300 + 224 + 100 = 1,124 KiB is too
    // much; a holds 800 and loses a2. Other parties' arriving dictations don't matter: when c asks
    // for 1 KiB, a1 goes although b1 is still arriving. Exactly 1,024 KiB, as 600 + 424, still
    // fits.
    const std::vector<Case> cases = {
        {.name = "a thief's dictations past its stolen token's end weigh on its address",
         .steps = {{.dictation = "t1", .party = "a", .kib = 400},
                   {.dictation = "t2", .party = "a", .kib = 400},
                   {.dictation = "b1", .party = "b", .kib = 100},
                   // The stolen token has ended: the thief's dictations are its address's.
                   {.dictation = "t1", .party = "address:x", .kib = 400},
                   {.dictation = "t2", .party = "address:x", .kib = 400},
                   {.dictation = "a1", .party = "a", .kib = 300}},
         .ended = {{"t2", false}}},
        {.name = "within the bound every dictation is served",
         .steps = {{.dictation = "a1", .party = "a", .kib = 600},
                   {.dictation = "b1", .party = "b", .kib = 424}},
         .refused = {},
         .ended = {}},
        {.name = "a newcomer takes the place of the heaviest's newest dictation",
         .steps = {{.dictation = "a1", .party = "a", .kib = 500},
                   {.dictation = "a2", .party = "a", .kib = 300},
                   {.dictation = "b1", .party = "b", .kib = 224},
                   {.dictation = "c1", .party = "c", .kib = 100}},
         .refused = {},
         .ended = {{"a2", false}}},
        {.name = "a workstation holding less than the heaviest is served as it grows",
         .steps = {{.dictation = "a1", .party = "a", .kib = 700},
                   {.dictation = "b1", .party = "b", .kib = 300},
                   {.dictation = "b1", .party = "b", .kib = 400}},
         .refused = {},
         .ended = {{"a1", false}}},
        {.name = "the heaviest's new dictation is the one refused",
         .steps = {{.dictation = "a1", .party = "a", .kib = 600},
                   {.dictation = "b1", .party = "b", .kib = 424},
                   {.dictation = "a2", .party = "a", .kib = 100}},
         .refused = {"a2"},
         .ended = {}},
        {.name = "the heaviest's dictation asking for more is refused",
         .steps = {{.dictation = "a1", .party = "a", .kib = 600},
                   {.dictation = "b1", .party = "b", .kib = 424},
                   {.dictation = "a1", .party = "a", .kib = 700}},
         .refused = {"a1"},
         .ended = {}},
        {.name = "two holding alike: the asker's own newest gives way",
         .steps = {{.dictation = "a1", .party = "a", .kib = 512},
                   {.dictation = "b1", .party = "b", .kib = 511},
                   {.dictation = "b1", .party = "b", .kib = 520}},
         .refused = {"b1"},
         .ended = {}},
        {.name = "a dictation still arriving gives way before a newer one all in",
         .steps = {{.dictation = "a1", .party = "a", .kib = 300},
                   {.dictation = "a2", .party = "a", .kib = 500, .finish = true},
                   {.dictation = "b1", .party = "b", .kib = 224},
                   {.dictation = "c1", .party = "c", .kib = 100}},
         .refused = {},
         .ended = {{"a1", false}}},
        {.name = "one all in gives way once none is arriving, and is told so",
         .steps = {{.dictation = "a1", .party = "a", .kib = 600, .finish = true},
                   {.dictation = "b1", .party = "b", .kib = 424},
                   {.dictation = "c1", .party = "c", .kib = 1}},
         .refused = {},
         .ended = {{"a1", true}}},
        {.name = "a dictation longer than the bound alone is refused",
         .steps = {{.dictation = "a1", .party = "a", .kib = 1025}},
         .refused = {"a1"},
         .ended = {}},
        {.name = "a dictation that ends gives its audio back",
         .steps = {{.dictation = "a1", .party = "a", .kib = 600},
                   {.dictation = "b1", .party = "b", .kib = 424},
                   {.dictation = "a1", .end = true},
                   {.dictation = "c1", .party = "c", .kib = 600}},
         .refused = {},
         .ended = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the dictations so that it outlives them, since they give their audio
        // back to it when destroyed.
        AudioMemory memory(1 * kMib);
        // Being optional, a dictation can end in the middle of a case.
        std::map<std::string, std::optional<AudioMemory::Dictation>> dictations;
        std::set<std::string> refused;
        std::map<std::string, bool> ended;
        for (const auto& step : c.steps) {
            auto& dictation = dictations[step.dictation];
            // An end reads nothing else from the step, so the party and size may be left out.
            if (step.end) {
                dictation.reset();
                continue;
            }
            if (!dictation) {
                dictation.emplace(
                    memory.begin(step.party, [&ended, name = step.dictation](bool finished) {
                        // This runs only for a dictation that gives way to another's request. One
                        // refused on its own request hears of it from hold, which is why the cases
                        // list the two apart.
                        ended.emplace(name, finished);
                    }));
            }
            // The size is the dictation's new total, not an addition. In the case of two holding
            // alike, b would have 520 KiB against a's 512 with the request counted, so b1 itself
            // is refused.
            if (auto held = dictation->hold(samples_of(step.kib), step.party); !held) {
                refused.insert(step.dictation);
                EXPECT_EQ(held.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
                EXPECT_EQ(held.error().error_message(), memory.refusal().error_message());
            }
            if (step.finish) {
                dictation->finished();
            }
            // This must hold after every request, whether it was served, refused or made room for
            // by another dictation.
            EXPECT_LE(memory.held(), memory.bound());
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(ended, c.ended);
        for (const auto& [name, dictation] : dictations) {
            if (dictation) {
                // gave_way is true for refused dictations as well as for those that were pushed
                // out, so a refusal also marks the dictation. Those ended by a step are gone and
                // aren't asked.
                EXPECT_EQ(dictation->gave_way(), ended.contains(name) || refused.contains(name))
                    << name;
            }
        }
    }
}

TEST(AudioMemoryShare, ARefusalSaysWhyAndWhatToDo) {
    // The size in the text follows the bound, given in whole MiB.
    const AudioMemory memory(512 * kMib);
    EXPECT_EQ(memory.refusal().error_message(),
              "this server holds as much dictation audio in memory as it takes (512 MiB), and "
              "this workstation's dictations hold the most of it; finish or end one before "
              "sending more");
}

TEST(AudioMemoryShare, EveryDictationGivesItsAudioBackWhenItEnds) {
    AudioMemory memory(1 * kMib);
    {
        auto one = memory.begin("a", [](bool) {});
        auto two = memory.begin("b", [](bool) {});
        ASSERT_TRUE(one.hold(samples_of(600)));
        ASSERT_TRUE(two.hold(samples_of(400)));
        EXPECT_EQ(memory.held(), 1000 * 1024u);
        // 1,000 + 100 KiB would pass the 1,024 allowed, and with this request party a would hold
        // 700 against b's 400, so the new dictation is refused and neither of the others gives
        // way.
        auto refused = memory.begin("a", [](bool) {});
        EXPECT_FALSE(refused.hold(samples_of(100)));
    }
    // The refused dictation has been destroyed too, and must not give back audio it never held:
    // the count is unsigned and would wrap below zero.
    EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace velmarin::services

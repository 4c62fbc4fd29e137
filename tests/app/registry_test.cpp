/*
 * Checks how EngineRegistry chooses among engines and combines their answers, with fake engines in
 * place of real ones. Order of registration matters throughout: it decides which engine gets a
 * model, whose runtime is reported and in what order failures are listed. Fakes that share a
 * CallLog write their calls into one sequence, which lets a test check who was asked and when.
 */
#include "app/registry.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/asr_fake.hpp"

namespace {

using velmarin::app::EngineRegistry;
using velmarin::app::RuntimeInfo;
using velmarin::app::testing::CallLog;
using velmarin::app::testing::FakeAsrEngine;
using velmarin::domain::CardKind;
using velmarin::domain::DeviceInfo;
using velmarin::domain::EngineId;
using velmarin::domain::LaneTarget;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::to_string;
using velmarin::domain::TranscribeError;

// The engine name decides which fake accepts the model: a "whisper.cpp" fake is expected to refuse
// one marked "llama.cpp".
ModelFile model(const std::string& id, const std::string& engine) {
    return ModelFile{.id = ModelId(id),
                     .engine = EngineId(engine),
                     .path = "/models/" + id,
                     .kind = ModelKind::Transcription};
}

// Without a bus argument the device has no bus id. The sizes are fixed at 8 GiB in total and 4 GiB
// free, as no test here depends on them.
DeviceInfo device(const std::string& name, CardKind kind, std::optional<std::string> bus = {}) {
    return DeviceInfo{.name = name,
                      .description = name,
                      .bus_id = std::move(bus),
                      .kind = kind,
                      .total_bytes = 8ULL << 30,
                      .free_bytes = 4ULL << 30};
}

TEST(EngineRegistry, TheFirstRegisteredEngineThatCanRunAModelWinsAndLaterOnesAreNotAsked) {
    auto log = std::make_shared<CallLog>();
    auto first = std::make_shared<FakeAsrEngine>("whisper.cpp", log);
    // Both fakes have the same name and log, so either could run the model and only the pointer
    // comparison below tells them apart.
    auto second = std::make_shared<FakeAsrEngine>("whisper.cpp", log);
    EngineRegistry registry;
    registry.register_engine(first).register_engine(second);

    const auto engine = registry.engine_for(model("large-v3", "whisper.cpp"));
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->get(), first.get());
    // A single entry proves that the search stopped at the first match; asking the second engine
    // would have added the same text again.
    EXPECT_EQ(log->calls(), std::vector<std::string>{"whisper.cpp.can_run large-v3"});
}

TEST(EngineRegistry, AModelNoEngineRunsGetsNoEngineWithItsId) {
    auto log = std::make_shared<CallLog>();
    EngineRegistry registry;
    registry.register_engine(std::make_shared<FakeAsrEngine>("whisper.cpp", log));

    const auto engine = registry.engine_for(model("qwen", "llama.cpp"));
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), TranscribeError::no_engine(ModelId("qwen")));
    EXPECT_EQ(to_string(engine.error()), "no engine can run model qwen");
    // The engine was asked once and declined, so the error comes from its answer and not from
    // skipping it.
    EXPECT_EQ(log->calls().size(), 1U);
}

TEST(EngineRegistry, ALaterEngineRunsWhatTheFirstCannot) {
    EngineRegistry registry;
    auto speech = std::make_shared<FakeAsrEngine>("whisper.cpp");
    auto other = std::make_shared<FakeAsrEngine>("other");
    registry.register_engine(speech).register_engine(other);
    const auto engine = registry.engine_for(model("m", "other"));
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->get(), other.get());
    // The names come back in the order of registration, whichever engine was chosen.
    EXPECT_EQ(registry.all(), (std::vector<std::string>{"whisper.cpp", "other"}));
}

TEST(EngineRegistry, RuntimeAndCardsComeFromTheFirstEngineThatReportsARuntime) {
    // This fake is given no runtime, so the registry has to pass over it although it was
    // registered first.
    auto silent = std::make_shared<FakeAsrEngine>("silent");
    auto reporting = std::make_shared<FakeAsrEngine>("whisper.cpp");
    reporting->runtime =
        RuntimeInfo{.backend = "vulkan",
                    .devices = {device("CPU", CardKind::processor()),
                                device("RTX", CardKind::graphics(), "0000:01:00.0")}};
    auto late = std::make_shared<FakeAsrEngine>("late");
    late->runtime =
        RuntimeInfo{.backend = "cuda", .devices = {device("Other", CardKind::graphics())}};
    EngineRegistry registry;
    registry.register_engine(silent).register_engine(reporting).register_engine(late);

    EXPECT_EQ(registry.runtime(), reporting->runtime);
    const auto cards = registry.cards();
    // Of the three devices only the RTX becomes a card: the CPU is a processor, and "Other"
    // belongs to an engine registered after the one that already reported.
    ASSERT_EQ(cards.size(), 1U);
    // The card id is derived from the bus id: "0000:01:00.0" becomes "pci-0000-01-00-0", with
    // colons and the dot turned into dashes.
    EXPECT_EQ(cards[0].id.text(), "pci-0000-01-00-0");
}

TEST(EngineRegistry, LoadAsksEveryEngineInTurnAndGathersTheirFailuresInOrder) {
    auto log = std::make_shared<CallLog>();
    const auto card = LaneTarget::card(*velmarin::domain::CardId::parse("pci-1"));
    auto a = std::make_shared<FakeAsrEngine>("a", log);
    // A fake fails to load on the targets listed here, with the error given. Engine a fails on the
    // card alone, engine b on both targets.
    a->failing_targets.emplace(card, TranscribeError::load_failed(ModelId("m"), "out of memory"));
    auto b = std::make_shared<FakeAsrEngine>("b", log);
    b->failing_targets.emplace(LaneTarget::processor(),
                               TranscribeError::load_failed(ModelId("m"), "no file"));
    b->failing_targets.emplace(card, TranscribeError::load_failed(ModelId("m"), "bad card"));
    EngineRegistry registry;
    registry.register_engine(a).register_engine(b);

    const auto failures = registry.load({LaneTarget::processor(), card});
    // Two engines times two targets make four loads, of which only a on the processor succeeds.
    // The distinct causes identify the other three and their order.
    ASSERT_EQ(failures.size(), 3U);
    EXPECT_EQ(failures[0].error.cause, "out of memory");
    EXPECT_EQ(failures[1].target, LaneTarget::processor());
    EXPECT_EQ(failures[1].error.cause, "no file");
    EXPECT_EQ(failures[2].error.cause, "bad card");
    // The outer order is by engine and the inner one by target. A failure of a on the card stops
    // neither its list nor the loads of b.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"a.load processor", "a.load pci-1",
                                                      "b.load processor", "b.load pci-1"}));

    registry.unload(card);
    const auto calls = log->calls();
    // The log still holds the load calls, so only its last two entries belong to the unload.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"a.unload pci-1", "b.unload pci-1"}));
}

TEST(EngineRegistry, AnEmptyRegistryRunsNothingAndReportsNothing) {
    const EngineRegistry registry;
    EXPECT_EQ(registry.engine_for(model("large-v3", "whisper.cpp")).error(),
              TranscribeError::no_engine(ModelId("large-v3")));
    EXPECT_TRUE(registry.all().empty());
    EXPECT_TRUE(registry.cards().empty());
    EXPECT_EQ(registry.runtime(), std::nullopt);
    // An empty list means that nothing failed, which is also the answer when there was no engine
    // to ask.
    EXPECT_TRUE(registry.load({LaneTarget::processor()}).empty());
}

}  // namespace

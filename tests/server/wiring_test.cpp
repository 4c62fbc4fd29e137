/*
 * Checks the start-up steps that fill a Startup from the arguments and secrets: the longest audio,
 * the model policy, the card settings and the token authority. Each test builds its own Startup,
 * runs only the steps it needs and looks at what they left there. Wrong card options end in a
 * StartupError, while a missing sidecar token is only logged.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "infra/catalogue.hpp"
#include "server/error_chain.hpp"
#include "server/wiring.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace velmarin::server {
namespace {

// The steps that choose the ports, as a sidecar's start-up runs them.
void wire_sidecar(Startup& wiring) {
    // The facts are settled first, longest_audio among them, and the mode is in place before any
    // port is wired.
    settle_start_facts(wiring);
    wiring.mode = Mode::Sidecar;
    wire_model_ports(wiring);
    wire_card_settings(wiring);
    wire_token_authority(wiring);
}

TEST(Wiring, ASidecarGetsTheFixedObjectsAndItsOwnToken) {
    Args args;
    args.sidecar = true;
    args.model_dir = "/srv/models";
    args.max_audio_seconds = 90;
    Startup wiring(args, ProcessSecrets{.sidecar_token = "tok"}, {});
    wire_sidecar(wiring);
    EXPECT_EQ(wiring.longest_audio, std::chrono::seconds(90));
    EXPECT_EQ(wiring.model_dir, "/srv/models");
    EXPECT_EQ(wiring.tokens->verify("tok"), domain::Subject::owner());
    EXPECT_FALSE(wiring.tokens->verify("other"));
    // A sidecar's models can't be switched on or off, so the call reports failure.
    EXPECT_FALSE(wiring.model_policy->set_offered(domain::ModelId("m"), false));
    EXPECT_FALSE(wiring.card_settings->fixed_by());
}

// A token that is unset, empty or not UTF-8 is no token: one ERROR line, and every token is
// refused.
TEST(Wiring, ASidecarWithoutAUsableTokenSaysSoAndAcceptsNone) {
    struct Case {
        std::optional<std::string> token;
        bool usable;
    };
    // The byte 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that doesn't go on.
    const Case cases[] = {
        {.token = "tok", .usable = true},   {.token = std::nullopt, .usable = false},
        {.token = "", .usable = false},     {.token = "t\xffok", .usable = false},
        {.token = "\xc3", .usable = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(unset)"));
        // The sink has to be in place before the wiring, which is when the line is logged.
        auto sink = app::testing::FakeLogSink::install();
        Args args;
        args.sidecar = true;
        Startup wiring(args, ProcessSecrets{.sidecar_token = c.token}, {});
        wire_sidecar(wiring);
        const auto errors = sink->with_message(
            "VELMARIN_SIDECAR_TOKEN was not set; this server will refuse every request");
        EXPECT_EQ(errors.size(), c.usable ? 0u : 1u);
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].level, domain::log::Level::Error);
            EXPECT_EQ(errors[0].target, "velmarin_server");
        }
        if (c.token && !c.token->empty()) {
            EXPECT_EQ(wiring.tokens->verify(*c.token).has_value(), c.usable);
        }
        // This also covers the case where the configured token is itself empty: the two must not
        // count as a match.
        EXPECT_FALSE(wiring.tokens->verify(""));
        app::testing::FakeLogSink::uninstall();
    }
}

TEST(Wiring, TheLongestAudioStaysWithinTheRangeAudioLengthsAreComparedIn) {
    // Nanoseconds in 64 signed bits end at 9,223,372,036 whole seconds. All three values lie above
    // that, and 2^63 would even turn negative as a signed number, so each must be cut to this most
    // before it is converted.
    const auto most = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
    for (const std::uint64_t given : {std::numeric_limits<std::uint64_t>::max(),
                                      std::uint64_t(1) << 63, std::uint64_t(10'000'000'000)}) {
        Args args;
        args.max_audio_seconds = given;
        Startup start(args, ProcessSecrets{}, {});
        settle_start_facts(start);
        EXPECT_EQ(start.longest_audio, most) << given;
    }
}

TEST(Wiring, CardOptionsFixTheSettingsOrStopTheStart) {
    Args args;
    args.card_order = {"gpu-1"};
    Startup wiring(args, ProcessSecrets{}, {});
    wire_card_settings(wiring);
    EXPECT_EQ(wiring.card_settings->fixed_by(), "--card-order");

    // The card order is still set in args, so this start has both options.
    args.disable_card = {"GPU"};
    Startup refused(args, ProcessSecrets{}, {});
    EXPECT_THROW(wire_card_settings(refused), StartupError);
}

TEST(Wiring, LargestSpeechModelIgnoresInstructModels) {
    // The entries left at their default kind count as speech models, so the answer is 300 and not
    // the instruct model's 900. An empty catalogue gives zero.
    std::vector<app::CatalogueEntry> entries(3);
    entries[0].size_bytes = 100;
    entries[1].size_bytes = 300;
    entries[2].size_bytes = 900;
    entries[2].kind = domain::ModelKind::Instruct;
    EXPECT_EQ(largest_speech_model_bytes(infra::BuiltinCatalogue(entries)), 300u);
    EXPECT_EQ(largest_speech_model_bytes(infra::BuiltinCatalogue({})), 0u);
}

}  // namespace
}  // namespace velmarin::server

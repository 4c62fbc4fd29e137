#include <gtest/gtest.h>

#include <map>

#include "server/options.hpp"

namespace velmarin::server {
namespace {

using Env = std::map<std::string, std::string>;

std::variant<Args, Exit> parse(std::vector<std::string> arguments, Env env = {}) {
    return parse_command_line(arguments,
                              [env](std::string_view name) -> std::optional<std::string> {
                                  auto found = env.find(std::string(name));
                                  if (found == env.end()) {
                                      return std::nullopt;
                                  }
                                  return found->second;
                              });
}

Args parsed(std::vector<std::string> arguments, Env env = {}) {
    auto result = parse(std::move(arguments), std::move(env));
    if (auto* exit = std::get_if<Exit>(&result)) {
        ADD_FAILURE() << exit->text;
        return {};
    }
    return std::get<Args>(result);
}

struct Refused {
    std::vector<std::string> arguments;
    Env env;
    std::string says;
};

TEST(Options, RefusesWhatIsNotACommandLineWithStatusTwo) {
    const Refused cases[] = {
        {{"--bogus"}, {}, "unexpected argument '--bogus'"},
        {{"sidecar"}, {}, "unexpected argument 'sidecar'"},
        {{"--bind"}, {}, "a value is required for '--bind <BIND>'"},
        {{"--bind", "--sidecar"}, {}, "a value is required"},
        {{"--bind", "localhost:80"}, {}, "invalid value 'localhost:80' for '--bind <BIND>'"},
        {{"--bind", "127.0.0.1"}, {}, "invalid value"},
        {{"--bind", "127.0.0.1:65536"}, {}, "invalid value"},
        {{"--bind", "::1:80"}, {}, "invalid value"},
        {{"--bind", "127.0.0.1:1", "--bind", "127.0.0.1:2"}, {}, "cannot be used multiple times"},
        {{"--sidecar", "--sidecar"}, {}, "cannot be used multiple times"},
        {{"--sidecar=yes"}, {}, "unexpected value 'yes' for '--sidecar'"},
        {{"--parent-pid", "4294967296"}, {}, "invalid value '4294967296'"},
        {{"--parent-pid", "0"}, {}, "0 is not a process id"},
        {{"--parent-pid", "-1"}, {}, "a value is required"},
        {{"--parent-pid=-1"}, {}, "invalid value '-1'"},
        {{}, {{"VELMARIN_PARENT_PID", "abc"}}, "(from VELMARIN_PARENT_PID)"},
        {{"--lanes", "+"}, {}, "invalid value '+'"},
        {{"--lanes", "++1"}, {}, "invalid value '++1'"},
        {{"--parent-pid", "+5"}, {}, "invalid value '+5'"},
        {{"--llama-gpu-layers", "+1"}, {}, "invalid value '+1'"},
        {{"--max-audio-seconds", "+60"}, {}, "invalid value '+60'"},
        {{}, {{"VELMARIN_PARENT_PID", "+77"}}, "(from VELMARIN_PARENT_PID)"},
        {{}, {{"VELMARIN_PARENT_PID", ""}}, "invalid value '' for '--parent-pid <PID>'"},
        {{"--lanes", "1x"}, {}, "invalid value '1x'"},
        {{"--lanes", "18446744073709551616"}, {}, "invalid value"},
        {{"--llama-gpu-layers", "4294967296"}, {}, "invalid value"},
        {{"--tls-cert", "c.pem"}, {}, "--tls-key <TLS_KEY>"},
        {{"--tls-key", "k.pem"}, {}, "--tls-cert <TLS_CERT>"},
        {{"--healthcheck", "localhost:9080"}, {}, "invalid value"},
        {{"--data-dir", "\xff"}, {}, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.arguments, c.env);
        auto* exit = std::get_if<Exit>(&result);
        ASSERT_NE(exit, nullptr) << c.says;
        EXPECT_EQ(exit->status, 2) << c.says;
        EXPECT_NE(exit->text.find(c.says), std::string::npos) << exit->text;
        EXPECT_NE(exit->text.find("Usage: velmarin-server [OPTIONS]"), std::string::npos);
    }
}

TEST(Options, HelpAndVersionEndWithStatusZero) {
    for (const char* asked : {"--version", "-V"}) {
        auto result = parse({asked, "--bogus-after-it-is-never-read"});
        ASSERT_TRUE(std::holds_alternative<Exit>(result));
        EXPECT_EQ(std::get<Exit>(result).status, 0);
    }
    auto version = std::get<Exit>(parse({"--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.text, "velmarin-server 1.7.1\n");

    auto brief = std::get<Exit>(parse({"-h"}));
    auto full = std::get<Exit>(parse({"--help"}));
    EXPECT_EQ(brief.status, 0);
    EXPECT_EQ(full.status, 0);
    for (const auto& spec : option_specs()) {
        auto name = "--" + std::string(spec.name);
        EXPECT_NE(brief.text.find(name), std::string::npos) << name;
        EXPECT_NE(full.text.find(name), std::string::npos) << name;
    }
    // The long paragraphs appear under --help only, after the short help and a full stop.
    EXPECT_EQ(brief.text.find("Enrolment is refused"), std::string::npos);
    EXPECT_NE(full.text.find("rather than a practice server.\n\n          Enrolment is refused"),
              std::string::npos);
    // The texts are printed as they were written, brackets included.
    EXPECT_NE(full.text.find("See [`parent_watch`] for why"), std::string::npos);
    EXPECT_NE(full.text.find("answers on [`DEFAULT_ADMIN`] and a sidecar"), std::string::npos);
}

TEST(Options, DefaultsWhenNothingIsGiven) {
    auto args = parsed({});
    EXPECT_EQ(args.bind.to_string(), "127.0.0.1:0");
    EXPECT_FALSE(args.sidecar);
    EXPECT_FALSE(args.parent_pid);
    EXPECT_EQ(args.max_audio_seconds, 3600u);
    EXPECT_EQ(args.llama_gpu_layers, 0u);
    EXPECT_EQ(args.data_dir, "data");
    EXPECT_FALSE(args.lanes);
    EXPECT_FALSE(args.model_dir);
    EXPECT_TRUE(args.disable_card.empty());
    EXPECT_EQ(args.update_endpoint, kDefaultUpdateEndpoint);
}

TEST(Options, ListsSplitAtCommasAcrossOccurrencesAndReplaceTheirEnvironment) {
    using List = std::vector<std::string>;
    EXPECT_EQ(parsed({"--disable-card", "a,b", "--disable-card", "c"}).disable_card,
              (List{"a", "b", "c"}));
    EXPECT_EQ(parsed({}, {{"VELMARIN_DISABLE_CARDS", "a,b"}}).disable_card, (List{"a", "b"}));
    EXPECT_EQ(parsed({"--disable-card", "c"}, {{"VELMARIN_DISABLE_CARDS", "a,b"}}).disable_card,
              (List{"c"}));
    EXPECT_EQ(parsed({"--advertise", "a,b", "--advertise", "c"}).advertise, (List{"a,b", "c"}));
    EXPECT_EQ(parsed({"--models=x,y"}).models, (List{"x", "y"}));
    EXPECT_EQ(parsed({"--card-order", "b", "--card-order", "a"}).card_order, (List{"b", "a"}));
}

TEST(Options, ValuesConvertAtTheirLimits) {
    EXPECT_EQ(parsed({"--parent-pid", "4294967295"}).parent_pid, 4294967295u);
    EXPECT_EQ(parsed({}, {{"VELMARIN_PARENT_PID", "77"}}).parent_pid, 77u);
    EXPECT_EQ(parsed({"--parent-pid", "5"}, {{"VELMARIN_PARENT_PID", "77"}}).parent_pid, 5u);
    EXPECT_EQ(parsed({"--lanes", "0"}).lanes, 0u);
    EXPECT_EQ(parsed({"--lanes", "+3"}).lanes, 3u);
    EXPECT_EQ(parsed({"--max-audio-seconds", "18446744073709551615"}).max_audio_seconds,
              18446744073709551615ull);
    EXPECT_EQ(parsed({"--bind", "[::]:8443"}).bind.to_string(), "[::]:8443");
    EXPECT_EQ(parsed({"--bind=0.0.0.0:50051"}).bind.port(), 50051);
    EXPECT_EQ(parsed({"--formatting-on", ""}).formatting_on, std::string());
    EXPECT_EQ(parsed({"--admin="}).admin, std::string());
    EXPECT_EQ(parsed({}, {{"VELMARIN_DATA_DIR", "/srv/v"}}).data_dir, "/srv/v");
    // A fallback variable set to the empty text is set: its value is the empty text.
    EXPECT_EQ(parsed({}, {{"VELMARIN_DATA_DIR", ""}}).data_dir, "");
    EXPECT_EQ(parsed({}, {{"VELMARIN_FORMATTING_ON", ""}}).formatting_on, std::string());
    EXPECT_EQ(parsed({}, {{"VELMARIN_MODEL_DIR", ""}}).model_dir, std::filesystem::path());
    EXPECT_EQ(parsed({}, {{"VELMARIN_DISABLE_CARDS", ""}}).disable_card,
              std::vector<std::string>{""});
    auto tls = parsed({"--tls-cert", "c.pem", "--tls-key", "k.pem"});
    EXPECT_EQ(tls.tls_cert, "c.pem");
    EXPECT_EQ(tls.tls_key, "k.pem");
}

}  // namespace
}  // namespace velmarin::server

/*
 * Pins down the built-in model catalogue: which entries it has, in which order, and how its lookup
 * treats an id. The first test walks the entries by position and checks rules that hold across
 * them, then a few literal values; the second goes through find().
 */
#include "infra/catalogue.hpp"

#include <gtest/gtest.h>

namespace {

using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::infra::builtin_catalogue;
using velmarin::infra::BuiltinCatalogue;

TEST(Catalogue, FiveEntriesInOrderWithOneRecommendedPerKind) {
    const BuiltinCatalogue catalogue(builtin_catalogue());
    const std::vector<std::string> order = {"large-v3", "large-v3-turbo-q8", "Qwen-3.5-4B-Q5_K_M",
                                            "Ministral-3-3B-Instruct-2512", "Qwen-3.5-9B-Q4_K_M"};
    // Has to stop the test on a mismatch, because the loop indexes the entries by the length of
    // the expected list.
    ASSERT_EQ(catalogue.entries().size(), order.size());
    int recommended_speech = 0;
    int recommended_instruct = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& entry = catalogue.entries()[i];
        EXPECT_EQ(entry.id.text(), order[i]);
        EXPECT_FALSE(entry.unpack.has_value());
        EXPECT_EQ(entry.sha256.size(), 64u);
        ASSERT_EQ(entry.urls.size(), 2u);
        // The order of the two addresses matters here: the first ends in a /resolve/main/ path,
        // the second in a /models/ path, both with the entry's own file name.
        EXPECT_TRUE(entry.urls[0].ends_with("/resolve/main/" + entry.file_name)) << entry.urls[0];
        EXPECT_TRUE(entry.urls[1].ends_with("/models/" + entry.file_name)) << entry.urls[1];
        EXPECT_EQ(entry.engine.text(),
                  entry.kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp");
        // Counts per kind, so two recommended speech models and no instruct model would fail even
        // though the total is two.
        if (entry.recommended) {
            (entry.kind == ModelKind::Transcription ? recommended_speech : recommended_instruct)++;
        }
    }
    EXPECT_EQ(recommended_speech, 1);
    EXPECT_EQ(recommended_instruct, 1);
    EXPECT_EQ(catalogue.entries()[0].size_bytes, 3'095'033'483ULL);
    // Here the id and the file name differ: the file adds -Q5_K_M.gguf to
    // Ministral-3-3B-Instruct-2512, so one cannot be used for the other.
    EXPECT_TRUE(catalogue.entries()[3].urls[0].ends_with(
        "/mistralai/Ministral-3-3B-Instruct-2512-GGUF/resolve/main/"
        "Ministral-3-3B-Instruct-2512-Q5_K_M.gguf"));
    EXPECT_TRUE(
        catalogue.entries()[0].urls[0].ends_with("/whisper.cpp/resolve/main/ggml-large-v3.bin"));
}

TEST(Catalogue, FindMatchesIdsExactly) {
    const BuiltinCatalogue catalogue(builtin_catalogue());
    EXPECT_EQ(catalogue.find(ModelId("large-v3"))->file_name, "ggml-large-v3.bin");
    EXPECT_EQ(catalogue.find(ModelId("Ministral-3-3B-Instruct-2512"))->file_name,
              "Ministral-3-3B-Instruct-2512-Q5_K_M.gguf");
    // Near misses in turn: another letter case, a trailing space, nothing, the file name in place
    // of the id, and a mere prefix.
    for (const char* miss : {"Large-v3", "large-v3 ", "", "ggml-large-v3.bin", "large"}) {
        EXPECT_FALSE(catalogue.find(ModelId(miss)).has_value()) << miss;
    }
}

}  // namespace

/*
 * Holds the built-in model table and turns it into the catalogue entries the rest of the server
 * works with. builtin_catalogue copies each constant row into an entry, deriving the engine from
 * the model's kind and the two download addresses from its account, repository and file name.
 * BuiltinCatalogue keeps whatever list it was constructed with and searches that list, not the
 * table.
 */
#include "infra/catalogue.hpp"

#include <cstdint>
#include <string>

namespace velmarin::infra {

namespace {

// Holds only literals and numbers, so the whole table can be a compile-time constant. Both parts
// of the hub path are kept apart from the file name because the object store's address needs the
// file name alone.
struct Published {
    const char* id;
    const char* display_name;
    const char* description;
    const char* file_name;
    std::uint64_t size_bytes;
    const char* sha256;
    const char* needed_ram;
    bool recommended;
    const char* hub_account;
    const char* hub_repository;
    domain::ModelKind kind;
};

// The order of the rows is the order of the catalogue. Each row has one size and one digest for
// both addresses, so the same bytes must be published at each; replacing a file means changing
// both values with it.
constexpr Published kModels[] = {
    {"large-v3", "High-quality model",
     "The best model for professional transcription. It asks more of the hardware, and it is the "
     "most reliable on "
     "complex terminology and dosages, even in difficult sound environments.",
     "ggml-large-v3.bin", 3'095'033'483ULL,
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", "3.5 Go Ram", true,
     "ggerganov", "whisper.cpp", domain::ModelKind::Transcription},
    {"large-v3-turbo-q8", "Performance model",
     "Up to 8x faster than the high-quality model. This optimised variant cuts the load on the "
     "machine sharply, and "
     "balances very low latency with very good recognition of medical terms.",
     "ggml-large-v3-turbo-q8_0.bin", 874'188'075ULL,
     "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1", "1 Go Ram", false,
     "ggerganov", "whisper.cpp", domain::ModelKind::Transcription},
    {"Qwen-3.5-4B-Q5_K_M", "Balanced - Qwen 3.5 4B",
     "A good balance between formatting quality and speed. Suitable for most recent machines.",
     "Qwen_Qwen3.5-4B-Q5_K_M.gguf", 3'443'763'168ULL,
     "21c4643259ce62ffd979848e5819ce03823fd9e9902279ab54cc0d572d83d33e", "4 Go Ram", true,
     "bartowski", "Qwen_Qwen3.5-4B-GGUF", domain::ModelKind::Instruct},
    {"Ministral-3-3B-Instruct-2512", "Light and fast - Ministral 3 3B",
     "The lightest formatting model, built by Mistral AI. Fast even without a graphics card, and "
     "particularly at "
     "ease in French. Worth taking if this server has little memory.",
     "Ministral-3-3B-Instruct-2512-Q5_K_M.gguf", 2'474'178'720ULL,
     "e23dd88b0e0951d3f5784d6d4092210cda2b006b251f33b226b283a6c9d1f6bb", "3 Go Ram", false,
     "mistralai", "Ministral-3-3B-Instruct-2512-GGUF", domain::ModelKind::Instruct},
    {"Qwen-3.5-9B-Q4_K_M", "Excellent and accurate - Qwen 3.5 9B",
     "The best quality for report formatting, and the one to take for the enhanced mode. It is 2x "
     "slower than Qwen "
     "3.5 4B. Worth it on a server with at least 16 GB of RAM, or a dedicated NVIDIA graphics "
     "card.",
     "Qwen_Qwen3.5-9B-Q4_K_M.gguf", 6'169'341'984ULL,
     "9437f5bf0dd0c97800caaf902f41e6a6aa00223ab232f159eda41dcbbb492645", "5.8 Go Ram", false,
     "bartowski", "Qwen_Qwen3.5-9B-GGUF", domain::ModelKind::Instruct},
};

}  // namespace

std::vector<app::CatalogueEntry> builtin_catalogue() {
    std::vector<app::CatalogueEntry> entries;
    for (const auto& m : kModels) {
        app::CatalogueEntry entry;
        entry.id = domain::ModelId(m.id);
        // Every kind other than Transcription gets the llama engine, so a new kind needs its own
        // case here.
        entry.engine = domain::EngineId(std::string(m.kind == domain::ModelKind::Transcription
                                                        ? domain::kWhisperEngine
                                                        : domain::kLlamaEngine));
        entry.display_name = m.display_name;
        entry.description = m.description;
        entry.file_name = m.file_name;
        // The hub comes first and the object store second. For the first row, the hub path is the
        // account, the repository, "resolve/main" and "ggml-large-v3.bin", while the object store
        // path is "models" and that same file name.
        entry.urls = {
            std::string(kModelHubBase) + "/" + m.hub_account + "/" + m.hub_repository +
                "/resolve/main/" + m.file_name,
            std::string(kObjectStoreBase) + "/models/" + m.file_name,
        };
        entry.sha256 = m.sha256;
        entry.needed_ram = m.needed_ram;
        entry.size_bytes = m.size_bytes;
        entry.kind = m.kind;
        entry.recommended = m.recommended;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Compares ids one by one from the front, so the first entry wins if a list holds an id twice. The
// caller gets a copy, which does not depend on the catalogue's lifetime; an unknown id gives none.
std::optional<app::CatalogueEntry> BuiltinCatalogue::find(const domain::ModelId& id) const {
    for (const auto& entry : entries_) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace velmarin::infra

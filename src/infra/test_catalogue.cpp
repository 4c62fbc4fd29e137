/*
 * Turns a JSON file into catalogue entries, in builds with test hooks. The loader parses the
 * document, requires an array and passes its items in order to a reader that throws on bad input.
 * The loader catches those exceptions and answers them as one error text, so a single bad entry
 * refuses the whole file.
 */
#include "infra/test_catalogue.hpp"

#ifdef VELMARIN_TEST_HOOKS

#include <fstream>
#include <nlohmann/json.hpp>

namespace velmarin::infra {

namespace {

using nlohmann::json;

// at() throws when a required field is absent and get() when its type does not fit. value() gives
// the default only for an absent field; a present one of the wrong type still throws.
app::CatalogueEntry read_entry(const json& item) {
    app::CatalogueEntry entry;
    entry.id = domain::ModelId(item.at("id").get<std::string>());
    entry.file_name = item.at("file_name").get<std::string>();
    entry.urls = item.at("urls").get<std::vector<std::string>>();
    entry.sha256 = item.at("sha256").get<std::string>();
    entry.size_bytes = item.at("size_bytes").get<std::uint64_t>();
    const auto kind = item.at("kind").get<int>();
    if (kind != 0 && kind != 1) {
        throw std::invalid_argument("kind must be 0 or 1");
    }
    entry.kind = kind == 0 ? domain::ModelKind::Transcription : domain::ModelKind::Instruct;
    // The default engine follows the kind, so kind has to be checked before this line.
    entry.engine = domain::EngineId(item.value(
        "engine", std::string(kind == 0 ? domain::kWhisperEngine : domain::kLlamaEngine)));
    entry.display_name = item.value("display_name", entry.id.text());
    entry.description = item.value("description", std::string());
    entry.needed_ram = item.value("needed_ram", std::string());
    entry.recommended = item.value("recommended", false);
    if (item.contains("archive")) {
        const auto& archive = item.at("archive");
        app::CatalogueUnpack unpack;
        unpack.directory = archive.at("directory").get<std::string>();
        for (const auto& file : archive.at("files")) {
            // Each file is a pair by position; a shorter array makes at(1) throw.
            unpack.files.emplace_back(file.at(0).get<std::string>(), file.at(1).get<std::string>());
        }
        unpack.unpacked_bytes = archive.at("unpacked_bytes").get<std::uint64_t>();
        entry.unpack = std::move(unpack);
    }
    return entry;
}

}  // namespace

std::expected<std::vector<app::CatalogueEntry>, std::string> load_test_catalogue(
    const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::unexpected(file.string() + " could not be read");
    }
    try {
        const auto document = json::parse(in);
        if (!document.is_array()) {
            return std::unexpected(file.string() + " does not hold an array of entries");
        }
        std::vector<app::CatalogueEntry> entries;
        for (const auto& item : document) {
            entries.push_back(read_entry(item));
        }
        return entries;
    } catch (const std::exception& error) {
        // Covers parse errors, missing or mistyped fields and the kind check alike.
        return std::unexpected(file.string() + " is not a catalogue: " + error.what());
    }
}

}  // namespace velmarin::infra

#endif

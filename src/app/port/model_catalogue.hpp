#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/identity.hpp"

namespace velmarin::app {

// How a model published as an archive unpacks: the directory it makes and the files in it, each
// with its lowercase hex SHA-256.
struct CatalogueUnpack {
    std::string directory;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t unpacked_bytes = 0;

    friend bool operator==(const CatalogueUnpack&, const CatalogueUnpack&) = default;
};

// One model the server knows how to fetch.
struct CatalogueEntry {
    domain::ModelId id;
    domain::EngineId engine;  // "whisper.cpp" or "llama.cpp"
    std::string display_name;
    std::string description;
    std::string file_name;          // the file's name in the model directory
    std::vector<std::string> urls;  // tried in order
    std::string sha256;             // lowercase hex, of the file
    std::string needed_ram;         // a phrase to show
    std::optional<CatalogueUnpack> unpack;
    std::uint64_t size_bytes = 0;
    domain::ModelKind kind = domain::ModelKind::Transcription;
    bool recommended = false;

    friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

// The models this server knows: a fixed list.
class ModelCatalogue {
  public:
    virtual ~ModelCatalogue() = default;

    // Every entry, in catalogue order.
    virtual std::span<const CatalogueEntry> entries() const = 0;
    // The entry whose id equals this one byte for byte.
    virtual std::optional<CatalogueEntry> find(const domain::ModelId& id) const = 0;
};

}  // namespace velmarin::app

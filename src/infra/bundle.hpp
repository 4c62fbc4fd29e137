#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/model_catalogue.hpp"

// Offline bundles: a directory of catalogue model files under their published names, and a
// manifest saying what it holds, when and by what it was made. The manifest only informs; every
// file taken from a bundle is checked against this server's own catalogue.
namespace velmarin::infra {

inline constexpr std::string_view kManifestName = "velmarin-bundle.json";

struct BundleEntry {
    std::string id;
    std::string display_name;
    std::string file_name;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};

struct Manifest {
    std::uint32_t version = 1;
    std::string created_at;
    std::string built_by;
    std::vector<BundleEntry> models;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

BundleEntry bundle_entry(const app::CatalogueEntry& entry);
Manifest new_manifest(std::chrono::system_clock::time_point created, std::string built_by,
                      std::span<const app::CatalogueEntry> entries);

// Writes the manifest into `dir` (two-space pretty JSON, keys in the format's order, a final line
// feed) and gives its path, or the system's text of the failure.
std::expected<std::filesystem::path, std::string> write_bundle_manifest(
    const std::filesystem::path& dir, const Manifest& manifest);

// The manifest in `dir`; none when it is missing, unreadable, not UTF-8, or not exactly of the
// format (every key once with its type; other keys are ignored, nothing may follow).
std::optional<Manifest> read_bundle_manifest(const std::filesystem::path& dir);

}  // namespace velmarin::infra

#pragma once

#ifdef VELMARIN_TEST_HOOKS

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/port/model_catalogue.hpp"

namespace velmarin::infra {

// A catalogue read from a JSON file, for tests that must serve their own files, digests and
// sizes: an array of objects with `id`, `file_name`, `urls`, `sha256`, `size_bytes` and `kind`
// (0 speech, 1 instruct), and optionally `engine` (by kind), `display_name` (the id),
// `description`, `needed_ram`, `recommended` and `archive` (`directory`, `files` as
// [name, sha256] pairs, `unpacked_bytes`). Only builds with test hooks have it.
std::expected<std::vector<app::CatalogueEntry>, std::string> load_test_catalogue(
    const std::filesystem::path& file);

}  // namespace velmarin::infra

#endif

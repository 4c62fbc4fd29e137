#pragma once

#include <filesystem>

#include "app/port/model_catalogue.hpp"
#include "server/args.hpp"

namespace velmarin::server {

// `--export-bundle`: fetches and checks each model named by `--models`, one after another, into
// the directory, then writes the manifest beside them. Without `--models` it prints what the
// catalogue holds and fails. Throws a StartupError chain on failure; prints nothing on success.
void export_bundle(const Args& args, const app::ModelCatalogue& catalogue);

// `--model-bundle`: says in the log what the bundle is. Its manifest grants and refuses nothing.
void open_model_bundle(const std::filesystem::path& dir);

}  // namespace velmarin::server

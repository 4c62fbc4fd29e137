/*
 * Gathers the start-up settings as plain data, with defaults standing for options not given.
 * Optional fields tell an option left out from one with a value, and some values stay raw text
 * until other code parses them, as card_options does for the card ids.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// The parsed command line, one field per option; built once at start and only read afterwards.
struct Args {
    SocketAddress bind;
    bool sidecar = false;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::filesystem::path> native_dir;
    std::optional<std::filesystem::path> model_dir;
    std::optional<std::filesystem::path> llama_dir;
    std::uint32_t llama_gpu_layers = 0;
    std::optional<std::uint64_t> lanes;
    std::vector<std::string> disable_card;
    // The order of the values is kept when card_options parses them.
    std::vector<std::string> card_order;
    std::optional<std::string> formatting_on;
    std::uint64_t max_audio_seconds = 3600;
    bool cpu = false;
    // A relative path, so the default depends on the process's working directory.
    std::filesystem::path data_dir = "data";
    std::vector<std::string> advertise;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    bool insecure_no_tls = false;
    bool no_model_download = false;
    // Unset takes the default address unless `sidecar` is set; empty text means no admin surface.
    std::optional<std::string> admin;
    std::optional<SocketAddress> healthcheck;
    bool peer_identity = false;
    bool show_deployment = false;
    bool set_admin_password = false;
    std::optional<std::filesystem::path> model_bundle;
    std::optional<std::filesystem::path> client_bundle;
    std::optional<std::filesystem::path> export_bundle;
    std::vector<std::string> models;
    std::string update_endpoint;
    bool no_update_check = false;
};

}  // namespace velmarin::server

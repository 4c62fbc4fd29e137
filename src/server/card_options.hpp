#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cards.hpp"
#include "server/args.hpp"

namespace velmarin::server {

// The card settings the command line fixes for this run: the cards off, their order and where
// AI formatting runs, the same three choices an administrator could otherwise make.
using CardOptions = domain::CardChoices;

// "<option> <value> is not a card id" for the first value that is not one.
std::expected<std::vector<domain::CardId>, std::string> parse_card_ids(
    const std::vector<std::string>& values, std::string_view option);

// The card options present, in the order "--disable-card", "--card-order", "--formatting-on".
std::vector<std::string> card_options_given(const Args& args);

// Nothing when no card option was given; otherwise all three settings, the missing ones empty.
std::expected<std::optional<CardOptions>, std::string> card_options(const Args& args);

// "models" under the working directory, or the relative "models" when that cannot be read.
std::filesystem::path default_model_dir();

}  // namespace velmarin::server

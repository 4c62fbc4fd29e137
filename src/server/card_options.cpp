/*
 * Turns the text of the card options into typed values, and supplies the default model directory.
 * card_options has three outcomes: an empty optional when no card option was given, the parsed
 * options, or an error text naming the option and the value that failed. Parsing stops at the
 * first bad value, taking disabled cards first, then the card order, then the formatting choice.
 */
#include "server/card_options.hpp"

namespace velmarin::server {

std::expected<std::vector<domain::CardId>, std::string> parse_card_ids(
    const std::vector<std::string>& values, std::string_view option) {
    std::vector<domain::CardId> ids;
    for (const auto& value : values) {
        auto id = domain::CardId::parse(value);
        // One bad value discards the ids parsed so far, so the caller never gets a partial list.
        if (!id) {
            return std::unexpected(std::string(option) + " " + value + " is not a card id");
        }
        ids.push_back(std::move(*id));
    }
    return ids;
}

std::vector<std::string> card_options_given(const Args& args) {
    std::vector<std::string> given;
    if (!args.disable_card.empty()) {
        given.emplace_back("--disable-card");
    }
    if (!args.card_order.empty()) {
        given.emplace_back("--card-order");
    }
    if (args.formatting_on) {
        given.emplace_back("--formatting-on");
    }
    return given;
}

std::expected<std::optional<CardOptions>, std::string> card_options(const Args& args) {
    if (card_options_given(args).empty()) {
        return std::optional<CardOptions>{};
    }
    CardOptions options;
    auto off = parse_card_ids(args.disable_card, "--disable-card");
    if (!off) {
        return std::unexpected(off.error());
    }
    options.off = std::move(*off);
    auto order = parse_card_ids(args.card_order, "--card-order");
    if (!order) {
        return std::unexpected(order.error());
    }
    options.order = std::move(*order);
    // When left out, the field keeps the default CardOptions gives it; empty text counts as given
    // and is still parsed.
    if (args.formatting_on) {
        auto choice = domain::FormattingChoice::parse(*args.formatting_on);
        if (!choice) {
            return std::unexpected("--formatting-on " + *args.formatting_on + " is not a card id");
        }
        options.formatting = std::move(*choice);
    }
    return std::optional<CardOptions>(std::move(options));
}

std::filesystem::path default_model_dir() {
    std::error_code error;
    auto here = std::filesystem::current_path(error);
    // With no readable working directory the answer is the relative path "models"; otherwise a
    // server running in /srv/app gets /srv/app/models.
    if (error) {
        return "models";
    }
    return here / "models";
}

}  // namespace velmarin::server

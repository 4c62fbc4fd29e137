#pragma once

#include <expected>
#include <optional>
#include <string>

#include "domain/cards.hpp"

namespace velmarin::app {

// The stored card settings.
class CardSettingsPort {
  public:
    virtual ~CardSettingsPort() = default;

    // The defaults when the stored value cannot be read.
    virtual domain::CardSettings load() = 0;
    // Nothing, or why the settings were not stored: "this server was started with " and the
    // options that fixed the arrangement, or "the card settings could not be written: " and the
    // cause.
    virtual std::expected<void, std::string> save(const domain::CardSettings& settings) = 0;
    // The start-up options that fixed the arrangement, joined with ", "; absent when none did.
    virtual std::optional<std::string> fixed_by() const = 0;
};

}  // namespace velmarin::app

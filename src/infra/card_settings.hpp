#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/cards.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/cards.hpp"

namespace velmarin::infra {

class Store;

// The stored form: compact JSON with the keys "off", "order", "formatting", "seen" in that order.
std::string stored_card_settings(const domain::CardSettings& settings);
// The settings a stored text holds, or why it cannot be read. Card ids that are not valid are
// dropped; a repeated key or a value of the wrong type makes the whole text unreadable.
std::expected<domain::CardSettings, std::string> read_card_settings(std::string_view text);

// The administrator's card choices. A practice server keeps them in the settings row
// "graphics_cards"; without a database (a sidecar) they live in memory for the life of the process.
// Card options given at start-up replace the stored off list, order and formatting choice, and
// forbid changing them.
class CardSettingsStore final : public app::CardSettingsPort {
  public:
    // `fixed`: the choices the start-up card options make, or none; `option_names`: the names of
    // the card options given ("--disable-card", "--card-order", "--formatting-on"), in that order.
    CardSettingsStore(std::shared_ptr<Store> store, std::optional<domain::CardChoices> fixed,
                      const std::vector<std::string>& option_names);

    domain::CardSettings load() override;
    std::expected<void, std::string> save(const domain::CardSettings& settings) override;
    std::optional<std::string> fixed_by() const override { return fixed_by_; }

  private:
    domain::CardSettings stored() const;

    std::shared_ptr<Store> store_;
    std::optional<domain::CardChoices> fixed_;
    std::optional<std::string> fixed_by_;
    app::Guarded<domain::CardSettings> in_memory_;
};

}  // namespace velmarin::infra

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/port/cards.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/cards.hpp"

namespace velmarin::infra {

// The administrator's card choices. Without a database (a sidecar) they live in memory for the
// life of the process. Card options given at start-up replace the stored off list, order and
// formatting choice, and forbid changing them.
class CardSettingsStore final : public app::CardSettingsPort {
  public:
    // `fixed`: the choices the start-up card options make, or none; `option_names`: the names of
    // the card options given ("--disable-card", "--card-order", "--formatting-on"), in that order.
    CardSettingsStore(std::optional<domain::CardChoices> fixed,
                      const std::vector<std::string>& option_names);

    domain::CardSettings load() override;
    std::expected<void, std::string> save(const domain::CardSettings& settings) override;
    std::optional<std::string> fixed_by() const override { return fixed_by_; }

  private:
    std::optional<domain::CardChoices> fixed_;
    std::optional<std::string> fixed_by_;
    app::Guarded<domain::CardSettings> in_memory_;
};

}  // namespace velmarin::infra

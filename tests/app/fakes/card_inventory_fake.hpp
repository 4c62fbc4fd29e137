#pragma once

#include <optional>

#include "app/port/card_inventory.hpp"

namespace velmarin::app::testing {

class FakeCardInventory final : public CardInventory {
  public:
    std::optional<ComputeFacts> facts() const override { return compute; }

    // Nothing stands for a speech runtime that reported nothing.
    std::optional<ComputeFacts> compute;
};

}  // namespace velmarin::app::testing

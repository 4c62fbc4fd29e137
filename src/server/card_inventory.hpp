#pragma once

#include <memory>
#include <optional>

#include "app/port/card_inventory.hpp"
#include "app/registry.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "asr_whisper/gpu_probe.hpp"

namespace velmarin::server {

// The speech runtime's view of this machine for the health report: what the runtime runs on,
// the cards the arrangement remembers and no longer finds, and the card the graphics driver named
// at start. Reads shared state only, so any task may ask at any time.
class RuntimeCardInventory final : public app::CardInventory {
  public:
    RuntimeCardInventory(std::shared_ptr<const app::EngineRegistry> engines,
                         std::shared_ptr<const app::ArrangeCards> cards,
                         std::optional<asr::GpuProbe> probe, bool processor_chosen);

    std::optional<app::ComputeFacts> facts() const override;

  private:
    const std::shared_ptr<const app::EngineRegistry> engines_;
    const std::shared_ptr<const app::ArrangeCards> cards_;
    const std::optional<asr::GpuProbe> probe_;
    const bool processor_chosen_;
};

}  // namespace velmarin::server

#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/asr.hpp"
#include "domain/cards.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// The speech engines of this server, in registration order. Built at start-up and shared
// read-only afterwards; it holds no lock of its own.
class EngineRegistry {
  public:
    // Appends an engine; returns the registry so that registrations chain.
    EngineRegistry& register_engine(std::shared_ptr<AsrEngine> engine);

    // The first engine, in registration order, that can run the file; later engines are not
    // asked once one accepted.
    std::expected<std::shared_ptr<AsrEngine>, domain::TranscribeError> engine_for(
        const domain::ModelFile& model) const;
    // Every engine's name, in registration order.
    std::vector<std::string> all() const;
    // The runtime of the first engine that reports one.
    std::optional<RuntimeInfo> runtime() const;
    // The cards among the devices of that same runtime.
    std::vector<domain::Card> cards() const;
    // Asks every engine in turn to serve these targets; the failures of all engines, in order.
    std::vector<LoadFailure> load(const std::vector<domain::LaneTarget>& targets) const;
    // Asks every engine in turn to drop what it holds on that card.
    void unload(const domain::LaneTarget& card) const;

    std::size_t size() const { return engines_.size(); }

  private:
    std::vector<std::shared_ptr<AsrEngine>> engines_;
};

}  // namespace velmarin::app

/*
 * Answers each question by walking one vector of shared engines in insertion order. The search for
 * an engine and the search for a runtime stop at the first that answers, so registration order
 * sets precedence, while load and unload visit every engine. The card list builds on the runtime
 * search, so devices that only a later engine reports do not appear in it.
 */
#include "app/registry.hpp"

#include <utility>

namespace velmarin::app {

EngineRegistry& EngineRegistry::register_engine(std::shared_ptr<AsrEngine> engine) {
    // The pointer must not be null: the loops below dereference it unchecked.
    engines_.push_back(std::move(engine));
    return *this;
}

std::expected<std::shared_ptr<AsrEngine>, domain::TranscribeError> EngineRegistry::engine_for(
    const domain::ModelFile& model) const {
    for (const auto& engine : engines_) {
        if (engine->can_run(model)) {
            return engine;
        }
    }
    return std::unexpected(domain::TranscribeError::no_engine(model.id));
}

std::vector<std::string> EngineRegistry::all() const {
    std::vector<std::string> names;
    names.reserve(engines_.size());
    for (const auto& engine : engines_) {
        names.push_back(engine->name());
    }
    return names;
}

std::optional<RuntimeInfo> EngineRegistry::runtime() const {
    for (const auto& engine : engines_) {
        if (auto info = engine->devices()) {
            return info;
        }
    }
    return std::nullopt;
}

std::vector<domain::Card> EngineRegistry::cards() const {
    const auto info = runtime();
    // An empty list also stands for no engine reporting a runtime.
    if (!info) {
        return {};
    }
    return domain::devices_to_cards(info->devices);
}

std::vector<LoadFailure> EngineRegistry::load(
    const std::vector<domain::LaneTarget>& targets) const {
    std::vector<LoadFailure> failures;
    for (const auto& engine : engines_) {
        // Failures from one engine do not keep the next from being asked.
        for (auto& failure : engine->load(targets)) {
            failures.push_back(std::move(failure));
        }
    }
    return failures;
}

void EngineRegistry::unload(const domain::LaneTarget& card) const {
    for (const auto& engine : engines_) {
        engine->unload(card);
    }
}

}  // namespace velmarin::app

/*
 * Answers install questions from two maps the test fills, keyed by the id's text; the maps are
 * independent, so one model can have both progress and a failure, and a model in neither gets an
 * empty answer to both.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/port/model_installs.hpp"

namespace velmarin::app::testing {

// Running installs and last failures, by model id.
class FakeModelInstalls final : public ModelInstalls {
  public:
    std::optional<InstallProgress> progress(const domain::ModelId& model) const override {
        const auto found = running.find(model.text());
        return found == running.end() ? std::nullopt : std::optional(found->second);
    }

    std::optional<std::string> failure(const domain::ModelId& model) const override {
        const auto found = failures.find(model.text());
        return found == failures.end() ? std::nullopt : std::optional(found->second);
    }

    std::map<std::string, InstallProgress> running;
    std::map<std::string, std::string> failures;
};

}  // namespace velmarin::app::testing

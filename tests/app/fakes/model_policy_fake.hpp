/*
 * Keeps the withheld models in a plain vector: an id not on it counts as offered, even one the
 * test has never named. A change is noted before it can be refused, so `changes` shows attempts as
 * well as successes.
 */
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/port/model_policy.hpp"

namespace velmarin::app::testing {

// A withheld list in memory. `refusal` makes every change answer that text.
class FakeModelPolicy final : public ModelPolicy {
  public:
    bool is_offered(const domain::ModelId& model) override {
        return std::ranges::find(withheld_ids, model) == withheld_ids.end();
    }

    std::vector<domain::ModelId> withheld() override { return withheld_ids; }

    std::expected<void, std::string> set_offered(const domain::ModelId& model,
                                                 bool offered) override {
        changes.emplace_back(model, offered);
        if (refusal) {
            return std::unexpected(*refusal);
        }
        // Erasing first keeps an id on the list once: withholding A from [A, B] gives [B, A].
        std::erase(withheld_ids, model);
        if (!offered) {
            withheld_ids.push_back(model);
        }
        return {};
    }

    std::vector<domain::ModelId> withheld_ids;
    std::optional<std::string> refusal;
    std::vector<std::pair<domain::ModelId, bool>> changes;
};

}  // namespace velmarin::app::testing

/*
 * Keeps a comma-joined list of withheld model ids in one settings row and answers from it whether
 * a model is offered. Each question goes through read_withheld, which reads the row and splits it
 * with parse_withheld; nothing is cached between calls. A change holds the changes_ lock while it
 * reads the list, edits it and writes the whole value back. Questions turn a failed read into an
 * empty list, while changes pass the error to the caller.
 */
#include "infra/stored_model_policy.hpp"

#include <algorithm>

#include "domain/log.hpp"
#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {
namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_infra::offered_models";
constexpr std::string_view kSetting = "withheld_models";
}  // namespace

std::vector<domain::ModelId> parse_withheld(std::string_view value) {
    std::vector<domain::ModelId> ids;
    while (true) {
        const auto comma = value.find(',');
        // Without a comma left, comma is npos and substr takes the whole rest, so the last id
        // needs no special case. "a, ,b" gives "a" and "b".
        const auto piece = domain::trim_white_space(value.substr(0, comma));
        if (!piece.empty()) {
            ids.emplace_back(std::string(piece));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return ids;
}

// Both functions hold a copy of the shared pointer, so the store lives at least as long as this
// row.
StoredModelPolicy::StoredModelPolicy(std::shared_ptr<Store> store)
    : StoredModelPolicy(Row{
          .read = [store] { return store->load_setting(kSetting); },
          .write =
              [store](const std::string& value) { return store->write_setting(kSetting, value); },
      }) {}

StoredModelPolicy::StoredModelPolicy(Row row) : row_(std::move(row)) {}

std::expected<std::vector<domain::ModelId>, std::string> StoredModelPolicy::read_withheld() const {
    const auto stored = row_.read();
    if (!stored) {
        return std::unexpected(to_string(stored.error()));
    }
    return *stored ? parse_withheld(**stored) : std::vector<domain::ModelId>{};
}

// A failed read counts as nothing withheld: it is logged, and is_offered then answers true.
std::vector<domain::ModelId> StoredModelPolicy::withheld_or_none() const {
    auto ids = read_withheld();
    if (!ids) {
        log::warn(kTarget, "the withheld models could not be read", {{"error", ids.error()}});
        return {};
    }
    return *std::move(ids);
}

bool StoredModelPolicy::is_offered(const domain::ModelId& model) {
    const auto ids = withheld_or_none();
    return std::ranges::find(ids, model) == ids.end();
}

std::vector<domain::ModelId> StoredModelPolicy::withheld() {
    return withheld_or_none();
}

std::expected<void, std::string> StoredModelPolicy::set_offered(const domain::ModelId& model,
                                                                bool offered) {
    auto one_at_a_time = app::lock_or_recover(changes_, "the withheld models");
    auto ids = read_withheld();
    if (!ids) {
        return std::unexpected(ids.error());
    }
    if (offered) {
        // Erases every copy of the id, since parsing keeps duplicates; one left behind would still
        // withhold the model.
        std::erase(*ids, model);
    } else if (std::ranges::find(*ids, model) != ids->end()) {
        return {};
    } else {
        ids->push_back(model);
    }
    std::string value;
    for (const auto& id : *ids) {
        if (!value.empty()) {
            value += ',';
        }
        value += id.text();
    }
    if (auto written = row_.write(value); !written) {
        return std::unexpected(to_string(written.error()));
    }
    return {};
}

}  // namespace velmarin::infra

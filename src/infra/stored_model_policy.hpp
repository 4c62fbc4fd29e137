#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/model_policy.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/errors.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

// The models an administrator withholds from workstations, kept in the setting `withheld_models`
// as ids joined with ",". Read afresh on every question, so a change is seen at once.
class StoredModelPolicy final : public app::ModelPolicy {
  public:
    // How the one settings row is read and written; the store's own by default.
    struct Row {
        std::function<std::expected<std::optional<std::string>, domain::StoreError>()> read;
        std::function<std::expected<void, domain::StoreError>(const std::string&)> write;
    };

    explicit StoredModelPolicy(std::shared_ptr<Store> store);
    explicit StoredModelPolicy(Row row);

    bool is_offered(const domain::ModelId& model) override;
    std::vector<domain::ModelId> withheld() override;
    // Refused, and nothing written, when the current list cannot be read: a list rebuilt from
    // nothing would offer every withheld model again. Changes are made one at a time, so two at
    // once both land.
    std::expected<void, std::string> set_offered(const domain::ModelId& model,
                                                 bool offered) override;

  private:
    std::expected<std::vector<domain::ModelId>, std::string> read_withheld() const;
    std::vector<domain::ModelId> withheld_or_none() const;

    Row row_;
    app::Guarded<int> changes_;  // held across one change's read and write
};

// The ids of a stored `withheld_models` value: split at ",", each piece trimmed of white space,
// empty pieces dropped, duplicates kept.
std::vector<domain::ModelId> parse_withheld(std::string_view value);

}  // namespace velmarin::infra

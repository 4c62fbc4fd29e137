#pragma once

#include <memory>
#include <string_view>

#include "app/port/client_updates.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

// The two update settings of a practice server, as rows of its settings table. Only the exact
// text "off" turns one off; a row that cannot be read counts as on, after a warning, so a
// misbehaving database never silently stops updates. Nothing is cached. With --no-update-check
// the server asks nothing online and refuses to be told otherwise.
class StoredUpdatePolicy final : public app::UpdatePolicy {
  public:
    StoredUpdatePolicy(std::shared_ptr<Store> store, bool no_update_check)
        : store_(std::move(store)), no_update_check_(no_update_check) {}

    bool workstation_updates() override;
    std::expected<void, std::string> set_workstation_updates(bool on) override;
    bool check_for_updates() override;
    std::expected<void, std::string> set_check_for_updates(bool on) override;

  private:
    bool read_update_setting(std::string_view name);
    std::expected<void, std::string> write_update_setting(std::string_view name, bool on);

    std::shared_ptr<Store> store_;
    bool no_update_check_;
};

}  // namespace velmarin::infra

/*
 * Answers and changes two on-or-off settings kept as text rows in the store. Both getters share
 * one reader and both setters one writer, so the text one side writes is the text the other
 * understands. The flag given at construction stands in front of the update check alone and leaves
 * the workstation setting to the store.
 */
#include "infra/update_policy.hpp"

#include "domain/log.hpp"

namespace velmarin::infra {

namespace {
constexpr std::string_view kWorkstationUpdates = "workstation_updates";
constexpr std::string_view kCheckForUpdates = "check_for_updates";
}  // namespace

bool StoredUpdatePolicy::read_update_setting(std::string_view name) {
    auto value = store_->read_setting(name);
    if (!value) {
        domain::log::warn("velmarin_infra::update_policy", "an update setting could not be read",
                          {{"setting", std::string(name)}, {"error", to_string(value.error())}});
        return true;
    }
    // A missing row is on as well, and so is "OFF" or "0": the comparison is exact.
    return !(*value && **value == "off");
}

std::expected<void, std::string> StoredUpdatePolicy::write_update_setting(std::string_view name,
                                                                          bool on) {
    if (auto written = store_->write_setting(name, on ? "on" : "off"); !written) {
        return std::unexpected(to_string(written.error()));
    }
    return {};
}

bool StoredUpdatePolicy::workstation_updates() {
    return read_update_setting(kWorkstationUpdates);
}

std::expected<void, std::string> StoredUpdatePolicy::set_workstation_updates(bool on) {
    return write_update_setting(kWorkstationUpdates, on);
}

bool StoredUpdatePolicy::check_for_updates() {
    return !no_update_check_ && read_update_setting(kCheckForUpdates);
}

std::expected<void, std::string> StoredUpdatePolicy::set_check_for_updates(bool on) {
    // Refused before the write, so the stored row keeps its value.
    if (no_update_check_) {
        return std::unexpected(std::string("this server was started with --no-update-check"));
    }
    return write_update_setting(kCheckForUpdates, on);
}

}  // namespace velmarin::infra

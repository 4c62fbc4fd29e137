#pragma once

#include <memory>
#include <string>

#include "app/port/identity.hpp"

namespace velmarin::infra {

class Store;

// The enrolled workstations, one row each in the devices table. A workstation's secret is handed
// out once and kept only as the SHA-256 digest of its text: a copy of the database lets nobody
// authenticate as an enrolled machine.
class StoredDevices final : public app::DeviceRegistry {
  public:
    explicit StoredDevices(std::shared_ptr<Store> store) : store_(std::move(store)) {}

    std::expected<app::EnrolledDevice, domain::StoreError> enrol(app::NewDevice device) override;
    std::expected<std::string, domain::StoreError> re_enrol(const domain::DeviceId& id) override;
    std::expected<bool, domain::StoreError> check_secret(const domain::DeviceId& id,
                                                         std::string_view secret) override;
    std::expected<std::optional<domain::Device>, domain::StoreError> get(
        const domain::DeviceId& id) override;
    std::expected<std::optional<domain::Device>, domain::StoreError> find_by_hwid(
        std::string_view hwid) override;
    std::expected<std::vector<domain::Device>, domain::StoreError> list() override;
    std::expected<std::uint64_t, domain::StoreError> count_active() override;
    std::expected<void, domain::StoreError> set_status(const domain::DeviceId& id,
                                                       domain::DeviceStatus status) override;
    std::expected<void, domain::StoreError> touch(
        const domain::DeviceId& id, const std::optional<std::string>& client_version,
        std::chrono::system_clock::time_point now) override;

  private:
    std::shared_ptr<Store> store_;
};

// The lowercase hexadecimal SHA-256 of a secret's text, as the devices table keeps it.
std::string secret_digest(std::string_view secret);

}  // namespace velmarin::infra

#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/port/disk_space.hpp"

namespace velmarin::app::testing {

// A volume with the figures the test sets; nothing stands for an unreadable volume.
class FakeDiskSpace final : public DiskSpace {
  public:
    std::optional<VolumeSpace> space(const std::filesystem::path& path) const override {
        asked.push_back(path);
        return figures;
    }

    std::optional<VolumeSpace> figures;
    mutable std::vector<std::filesystem::path> asked;
};

}  // namespace velmarin::app::testing

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmarin::app {

struct VolumeSpace {
    std::uint64_t available = 0;  // bytes an unprivileged user may still write
    std::uint64_t total = 0;

    friend bool operator==(const VolumeSpace&, const VolumeSpace&) = default;
};

// The space of the volume holding a path.
class DiskSpace {
  public:
    virtual ~DiskSpace() = default;

    // A path that does not exist yet answers for its nearest existing ancestor; nothing when the
    // volume cannot be read.
    virtual std::optional<VolumeSpace> space(const std::filesystem::path& path) const = 0;
};

// The operating system's file-system statistics.
class FileSystemSpace final : public DiskSpace {
  public:
    std::optional<VolumeSpace> space(const std::filesystem::path& path) const override;
};

}  // namespace velmarin::app

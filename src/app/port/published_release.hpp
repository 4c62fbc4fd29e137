#pragma once

#include <optional>
#include <string>

namespace velmarin::app {

// The newest server release the daily release check saw.
class PublishedRelease {
  public:
    virtual ~PublishedRelease() = default;

    // The newer version published; nothing when there is none or nothing was checked yet.
    virtual std::optional<std::string> published() const = 0;
};

}  // namespace velmarin::app

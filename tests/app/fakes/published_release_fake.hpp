#pragma once

#include <optional>
#include <string>

#include "app/port/published_release.hpp"

namespace velmarin::app::testing {

class FakePublishedRelease final : public PublishedRelease {
  public:
    std::optional<std::string> published() const override { return version; }

    // The newer release the check saw; nothing when there is none.
    std::optional<std::string> version;
};

}  // namespace velmarin::app::testing

#pragma once

#include <string>

namespace velmarin::app {

struct Readiness {
    bool ready = false;
    std::string text;  // why, for people

    friend bool operator==(const Readiness&, const Readiness&) = default;
};

// The readiness answer of the health surface: whether the server is ready to transcribe.
class ReadinessProbe {
  public:
    virtual ~ReadinessProbe() = default;

    virtual Readiness readiness() const = 0;
};

}  // namespace velmarin::app

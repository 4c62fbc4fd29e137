#pragma once

#include <string>
#include <string_view>

namespace velmarin::domain {

// A text that must never reach a log line or an error text (the decode prompt). It offers no
// formatting at all; code that hands it on reads it through expose().
class Sensitive {
  public:
    Sensitive() = default;
    explicit Sensitive(std::string text) : text_(std::move(text)) {}

    const std::string& expose() const { return text_; }

    friend bool operator==(const Sensitive&, const Sensitive&) = default;

  private:
    std::string text_;
};

}  // namespace velmarin::domain

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/log.hpp"

namespace velmarin::server {

// Which events pass: comma-separated directives, each a level ("debug") or a target and a level
// ("velmarin_infra=debug", which covers velmarin_infra::admin too). The most specific target that
// applies decides; "off" silences.
class LogFilter {
  public:
    static constexpr std::string_view kEnvVar = "VELMARIN_LOG";

    static std::optional<LogFilter> parse(std::string_view text);
    // The filter of the environment's value; "info" when it is absent or does not parse.
    static LogFilter from_env(const std::optional<std::string>& value);
    static LogFilter info();

    bool enabled(domain::log::Level level, std::string_view target) const;
    // The most verbose level any directive lets through; nullopt when everything is off.
    std::optional<domain::log::Level> max_level() const;

  private:
    struct Directive {
        std::string target;
        std::optional<domain::log::Level> level;  // nullopt: off
    };
    std::vector<Directive> directives_;
};

}  // namespace velmarin::server

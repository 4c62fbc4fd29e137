#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/sharing_host.hpp"

namespace velmarin::infra {

// The host name's own rules: the first source that yields a text ends the search, even when the
// text trims to nothing; then white space, trailing dots, every trailing ".local" and trailing
// dots again go.
std::string normalise_host_name(std::string_view text);

// The sources in their order, each nothing when it yields no text.
struct HostNameSources {
    std::function<std::optional<std::string>(const char*)> environment;
    std::function<std::optional<std::string>()> etc_hostname;
    std::function<std::optional<std::string>()> system_host_name;
};
HostNameSources system_host_name_sources();
std::string sharing_host_name(const HostNameSources& sources);

class SystemSharingHost final : public app::SharingHost {
  public:
    std::string host_name() override;
    std::vector<std::string> lan_addresses() override;
};

}  // namespace velmarin::infra

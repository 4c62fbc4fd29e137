#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The names and orders of this system's DNS-SD announcement; other workstations read them.
namespace velmarin::infra {

inline constexpr std::string_view kServiceType = "_velmarin._tcp";
inline constexpr std::string_view kTxtName = "name";
inline constexpr std::string_view kTxtWindow = "w";

// "Front Desk" on 50443 gives "Front-Desk-50443": every character but an ASCII letter or digit
// becomes "-", outer "-" go, "velmarin" stands in for nothing left.
std::string instance_name(std::string_view name, std::uint16_t port);

// The host label announced: the normalised host name, or "velmarin" when it is empty.
std::string announced_host(std::string_view host_name);

// Every IPv4 address before every IPv6 one, each family in text order, each address once.
std::vector<std::string> ordered_addresses(std::vector<std::string> addresses);

}  // namespace velmarin::infra

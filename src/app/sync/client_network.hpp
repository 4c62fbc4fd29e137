#pragma once

#include <string>

namespace velmarin::app {

// The client an address belongs to: an IPv6 address's /64, which one host may hold whole; an IPv4
// address (or an IPv4-mapped one) alone; any other text as it is.
std::string network_of(const std::string& address);

}  // namespace velmarin::app

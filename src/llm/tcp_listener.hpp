#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace velmarin::llm {

// Whether process `pid` itself holds the socket listening on 127.0.0.1:`port`: whoever answers on
// a port of the loopback may be any program of the machine that took it first. The text of a
// failure says why the process's descriptors could not be listed.
std::expected<bool, std::string> holds_loopback_listener(pid_t pid, std::uint16_t port);

}  // namespace velmarin::llm

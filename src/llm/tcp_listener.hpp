#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velmarin::llm {

// Whether process `pid` itself holds the socket listening on 127.0.0.1:`port`: whoever answers on
// a port of the loopback may be any program of the machine that took it first.
bool holds_loopback_listener(pid_t pid, std::uint16_t port);

}  // namespace velmarin::llm

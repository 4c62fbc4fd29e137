#pragma once

#include <string>
#include <vector>

namespace velmarin::app {

// What Enable tells the client about this machine on the local network.
class SharingHost {
  public:
    virtual ~SharingHost() = default;

    // The host name peers call this machine by, without any ".local"; may be empty.
    virtual std::string host_name() = 0;
    // This machine's addresses toward the private networks, in probe order, each once; empty
    // with only the loopback.
    virtual std::vector<std::string> lan_addresses() = 0;
};

}  // namespace velmarin::app

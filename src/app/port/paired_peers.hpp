#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "domain/identity.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::app {

// A paired workstation as the peer listener knows it.
struct KnownPeer {
    domain::PeerId peer_id;
    domain::Sensitive inbound_token;  // what that peer presents when it calls here
    std::string name;

    friend bool operator==(const KnownPeer&, const KnownPeer&) = default;
};

// Who may call this workstation's peer listener. Kept in memory only: the client owns the list.
class PairedPeers {
  public:
    virtual ~PairedPeers() = default;

    virtual void replace(std::vector<KnownPeer> peers) = 0;
    // Any entry with the same peer id goes; the new one goes last.
    virtual void add(KnownPeer peer) = 0;
    virtual std::size_t count() = 0;
};

}  // namespace velmarin::app

#pragma once

#include <memory>
#include <stop_token>

#include <grpcpp/support/sync_stream.h>

#include "app/port/pairing_crypto.hpp"
#include "app/port/peer_listener.hpp"
#include "app/port/sharing_host.hpp"
#include "services/call.hpp"
#include "services/peer_hub.hpp"
#include "velmarin/v1/peering.pb.h"

namespace velmarin::services {

// Switching sharing on and off, the pairing window's stream and the peer list: the Peering
// methods that drive this workstation's own sharing, once the caller is known to be the owner.
class Sharing {
  public:
    struct Parts {
        std::shared_ptr<PeerHub> hub;
        std::shared_ptr<app::PeerListenerControl> listener;
        std::shared_ptr<app::PairingCrypto> crypto;
        std::shared_ptr<app::SharingHost> host;
    };

    // `process_stop` ends every window stream at once when the server stops.
    Sharing(Parts parts, std::stop_token process_stop);

    grpc::Status enable(const v1::EnableRequest& request, v1::EnableResponse& response);
    grpc::Status disable();
    // Runs on the call's thread until the window ends, its time runs out or the client leaves.
    grpc::Status open_window(Call& call, const v1::OpenWindowRequest& request,
                             grpc::ServerWriterInterface<v1::WindowEvent>& stream);
    grpc::Status set_peers(const v1::SetPeersRequest& request);

    const std::shared_ptr<PeerHub>& hub() const { return parts_.hub; }

  private:
    Parts parts_;
    std::stop_token process_stop_;
};

}  // namespace velmarin::services

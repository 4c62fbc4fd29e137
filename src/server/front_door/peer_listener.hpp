#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/port/identity.hpp"
#include "app/port/peer_listener.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "services/handoff.hpp"
#include "services/pairing.hpp"

namespace velmarin::server {

// The listener that paired workstations, and those about to pair, reach over the network: TLS
// from the pair the client handed over, no client certificate, on all IPv4 interfaces. It serves
// Pairing to anyone and Handoff behind the bearer check with the peer credentials, and nothing
// else. Its own thread quota keeps strangers who hold streams open from starving the process; their
// pairing exchanges take at most the share of calls without a token, the heaviest address's
// giving way to a newcomer unless its joiner is typing the code, and each paired workstation's
// Handoff calls at most its own share, so that a joiner and the other paired workstations always
// find a thread.
class PeerListener final : public app::PeerListenerControl {
  public:
    struct Settings {
        // How long calls still running on a listener that was closed may go on.
        std::chrono::milliseconds wind_down{5000};
        // How long `open` waits for a listener it replaced to let go of the port.
        std::chrono::milliseconds port_release{5000};
        int max_threads = 32;
        // The connections it holds, and how long one may stay idle once its calls have ended.
        ConnectionLimits connections = kPeerConnections;
        std::chrono::milliseconds connection_idle = kConnectionIdle;
    };

    PeerListener(std::shared_ptr<services::Pairing> pairing,
                 std::shared_ptr<services::Handoff> handoff,
                 std::shared_ptr<app::TokenAuthority> peer_tokens, std::stop_token server_stop,
                 Settings settings);
    ~PeerListener() override;

    std::expected<std::uint16_t, std::string> open(std::string_view certificate_pem,
                                                   std::string_view key_pem,
                                                   std::uint16_t port) override;
    void close() override;

  private:
    struct Running;

    // A retired listener's thread, and whether it has finished.
    struct WindingDown {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Takes the running listener out and lets it wind down beside; true when there was one.
    bool retire(std::uint16_t* port);
    // Under the lock.
    void wind_down(std::shared_ptr<Running> running);

    std::shared_ptr<services::Pairing> pairing_;
    std::shared_ptr<services::Handoff> handoff_;
    std::shared_ptr<app::TokenAuthority> peer_tokens_;
    Settings settings_;
    std::mutex mutex_;  // the running listener and the winding-down ones; never held across a wait
    std::shared_ptr<Running> running_;
    std::vector<WindingDown> winding_down_;
    std::stop_callback<std::function<void()>> on_server_stop_;
};

// Why a certificate and key cannot serve TLS, in the TLS library's words; nothing when they can.
std::optional<std::string> unusable_pair(std::string_view certificate_pem,
                                         std::string_view key_pem);

}  // namespace velmarin::server

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/port/identity.hpp"
#include "app/port/paired_peers.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::infra {

// A new peer credential: 32 random bytes as 64 lowercase hexadecimal characters.
domain::Sensitive mint_peer_token();

// The paired workstations, under "the paired peers". Starts empty.
class PairedPeers final : public app::PairedPeers {
  public:
    void replace(std::vector<app::KnownPeer> peers) override;
    void add(app::KnownPeer peer) override;
    std::size_t count() override;

    // The peer that presents this credential; the last match when several do. Every entry is
    // compared over all its bytes, also after a match, so the time taken tells nothing.
    std::optional<domain::PeerId> match(std::string_view credential);
    // Whether `peer` is paired, with whatever credential.
    bool has(const domain::PeerId& peer);

  private:
    app::Guarded<std::vector<app::KnownPeer>> peers_;
};

// The peer listener's token authority: a paired workstation's credential names it.
class PeerTokens final : public app::TokenAuthority {
  public:
    explicit PeerTokens(std::shared_ptr<PairedPeers> peers);

    // Always refused: a peer credential comes from a pairing only.
    std::expected<app::IssuedToken, domain::TokenError> issue(
        const domain::Subject& subject) override;
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override;
    // A peer holds its credential until it is unpaired.
    bool holds(const domain::Subject& subject) override;

  private:
    std::shared_ptr<PairedPeers> peers_;
};

}  // namespace velmarin::infra

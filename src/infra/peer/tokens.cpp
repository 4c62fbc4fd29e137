/*
 * Mints random peer credentials and tells which paired workstation a presented credential belongs
 * to. The peer list sits behind one lock, which each operation takes for its own duration.
 * PeerTokens shares ownership of that list, so a pairing added through another holder of it counts
 * at the next verify, and a peer dropped from it is rejected from then on.
 */
#include "infra/peer/tokens.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <utility>

#include "domain/text_forms.hpp"
#include "infra/peer/proof.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kLock = "the paired peers";

}  // namespace

domain::Sensitive mint_peer_token() {
    auto bytes = pair_nonce(32);
    std::string text = domain::lower_hex(bytes);
    // The raw bytes are the credential in another form; without the wipe they would linger in
    // freed heap memory.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return domain::Sensitive(std::move(text));
}

void PairedPeers::replace(std::vector<app::KnownPeer> peers) {
    *lock_or_recover(peers_, kLock) = std::move(peers);
}

void PairedPeers::add(app::KnownPeer peer) {
    auto peers = lock_or_recover(peers_, kLock);
    // A peer that pairs again replaces its former entry under the same lock, so its old credential
    // stops matching and the count does not grow.
    std::erase_if(*peers, [&](const app::KnownPeer& p) { return p.peer_id == peer.peer_id; });
    peers->push_back(std::move(peer));
}

std::size_t PairedPeers::count() {
    return lock_or_recover(peers_, kLock)->size();
}

std::optional<domain::PeerId> PairedPeers::match(std::string_view credential) {
    // Two empty strings would compare equal below, so an empty credential must be refused before
    // it can match an entry with an empty token.
    if (credential.empty()) {
        return std::nullopt;
    }
    auto peers = lock_or_recover(peers_, kLock);
    const app::KnownPeer* found = nullptr;
    for (const auto& peer : *peers) {
        const std::string& known = peer.inbound_token.expose();
        // The lengths are compared first because CRYPTO_memcmp reads known.size() bytes from both
        // sides.
        const bool same = known.size() == credential.size() &&
                          CRYPTO_memcmp(known.data(), credential.data(), known.size()) == 0;
        if (same) {
            found = &peer;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    // The id is built for the caller while the lock is still held; `found` points into the guarded
    // list.
    return found->peer_id;
}

bool PairedPeers::has(const domain::PeerId& peer) {
    auto peers = lock_or_recover(peers_, kLock);
    return std::ranges::any_of(*peers, [&](const app::KnownPeer& p) { return p.peer_id == peer; });
}

PeerTokens::PeerTokens(std::shared_ptr<PairedPeers> peers) : peers_(std::move(peers)) {}

std::expected<app::IssuedToken, domain::TokenError> PeerTokens::issue(const domain::Subject&) {
    return std::unexpected(domain::TokenError::unavailable(
        "a peer credential is minted by pairing, not issued on request"));
}

std::expected<domain::Subject, domain::TokenError> PeerTokens::verify(std::string_view token) {
    if (auto peer = peers_->match(token)) {
        return domain::Subject::peer(std::move(*peer));
    }
    return std::unexpected(domain::TokenError::rejected());
}

bool PeerTokens::holds(const domain::Subject& subject) {
    return subject.kind() == domain::Subject::Kind::Peer && peers_->has(subject.peer_id());
}

}  // namespace velmarin::infra

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "app/port/pairing_window.hpp"
#include "app/sync/channel.hpp"
#include "app/sync/fair_share.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::infra {

// The one pairing window, under "the pairing window". Expiry is lazy: the deadline is looked at
// when the window is asked for its id, checks a proof or is told of a pairing. Each opening gets
// a ticket of its own, so a task or an exchange aimed at an earlier window never touches a later
// one; every way out sends exactly one Closed before the opener's channel ends.
//
// A window takes at most app::kMostAttempts wrong proofs, whatever its opener asks. The person
// may open window after window, so wrong proofs are also remembered beyond the window, for the
// longest a window lasts, by the party that offered them: an address may offer as many as one
// window takes, and its /64 (one host may hold a /64 whole) twice that. A party past its
// allowance is turned away before its proof is looked at, so it learns nothing and spends none
// of the window's attempts: one stranger cannot use up the window of the joiner the code was read
// out to.
class PairingWindow final : public app::PairingWindow {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint32_t kWrongPerAddress = app::kMostAttempts;
    static constexpr std::uint32_t kWrongPerNetwork = 2 * kWrongPerAddress;
    static constexpr std::chrono::minutes kWrongRemembered{10};
    // Each wrong proof is remembered on its own; past this many, the oldest is forgotten first.
    // Reaching it takes hundreds of windows opened by the person within the ten minutes.
    static constexpr std::size_t kMostRemembered = 4'096;

    explicit PairingWindow(Now now = [] { return std::chrono::steady_clock::now(); });

    app::OpenedWindow open(domain::Sensitive code, std::string window_id,
                           std::chrono::seconds time_to_live, std::uint32_t max_attempts) override;
    void close(app::CloseReason reason) override;
    bool close(app::WindowTicket window, app::CloseReason reason) override;
    std::optional<std::string> current_id() override;
    app::ProofCheck check_proof(std::string_view window_id,
                                const app::PairingTranscript& transcript,
                                std::span<const std::uint8_t> proof,
                                const std::string& address) override;
    void report(app::WindowSignal signal) override;
    bool report_paired(app::WindowTicket window, app::PeerPaired peer) override;

  private:
    struct OpenWindowState {
        domain::Sensitive code;
        std::string window_id;
        std::chrono::steady_clock::time_point deadline;
        app::ChannelSender<app::WindowSignal> events;
        std::uint32_t max_attempts = 1;
        std::uint32_t attempts_used = 0;
        app::WindowTicket ticket;
    };
    // One wrong proof, by the /64 and the address that offered it.
    struct WrongProof {
        std::chrono::steady_clock::time_point at;
        app::FairShare<std::string>::Path party;
    };
    struct State {
        std::optional<OpenWindowState> open;
        std::uint64_t openings = 0;
        std::deque<WrongProof> wrong;  // the oldest first
        app::FairShare<std::string> wrong_by_party{2};
    };

    void expire(State& state);
    void forget_old_wrong_proofs(State& state);
    static void close_open(State& state, app::CloseReason reason);

    Now now_;
    app::Guarded<State> state_;
};

}  // namespace velmarin::infra

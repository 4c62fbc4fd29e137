#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/port/pairing_window.hpp"
#include "app/sync/channel.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::infra {

// The one pairing window, under "the pairing window". Expiry is lazy: the deadline is looked at
// when the window is asked for its id, checks a proof or is told of a pairing. Each opening gets
// a ticket of its own, so a task or an exchange aimed at an earlier window never touches a later
// one; every way out sends exactly one Closed before the opener's channel ends.
class PairingWindow final : public app::PairingWindow {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit PairingWindow(Now now = [] { return std::chrono::steady_clock::now(); });

    app::OpenedWindow open(domain::Sensitive code, std::string window_id,
                           std::chrono::seconds time_to_live, std::uint32_t max_attempts) override;
    void close(app::CloseReason reason) override;
    bool close(app::WindowTicket window, app::CloseReason reason) override;
    std::optional<std::string> current_id() override;
    app::ProofCheck check_proof(std::string_view window_id,
                                const app::PairingTranscript& transcript,
                                std::span<const std::uint8_t> proof) override;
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
    struct State {
        std::optional<OpenWindowState> open;
        std::uint64_t openings = 0;
    };

    void expire(State& state);
    static void close_open(State& state, app::CloseReason reason);

    Now now_;
    app::Guarded<State> state_;
};

}  // namespace velmarin::infra

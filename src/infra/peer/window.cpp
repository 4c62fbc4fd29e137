/*
 * Holds at most one pairing window and judges the proofs offered to it, telling the opener what
 * happens over a channel. Callers open a window, look up its id, have a proof checked and then
 * report the pairing with the ticket that check returned. The open window and the memory of wrong
 * proofs share one lock, and the private helpers expect the caller to hold it. Closing a window
 * leaves that memory in place, so a new window does not reset a party's allowance.
 */
#include "infra/peer/window.hpp"

#include <algorithm>
#include <utility>

#include "app/sync/client_network.hpp"
#include "infra/peer/proof.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kLock = "the pairing window";

app::WindowSignal closed(app::CloseReason reason) {
    return {app::WindowSignal::Closed{.reason = reason}};
}

}  // namespace

PairingWindow::PairingWindow(Now now) : now_(std::move(now)) {}

app::OpenedWindow PairingWindow::open(domain::Sensitive code, std::string window_id,
                                      std::chrono::seconds time_to_live,
                                      std::uint32_t max_attempts) {
    auto [events, signals] = app::unbounded_channel<app::WindowSignal>();
    // Queued before the window is published under the lock, so Opened is the first signal the
    // opener reads.
    events.try_send({app::WindowSignal::Opened{}});

    auto state = lock_or_recover(state_, kLock);
    close_open(*state, app::CloseReason::Closed);
    // The serial counts up before use: the first opening gets 1, the next 2, and closing does not
    // wind it back.
    const app::WindowTicket ticket{.serial = ++state->openings};
    state->open = OpenWindowState{
        .code = std::move(code),
        .window_id = std::move(window_id),
        .deadline = now_() + time_to_live,
        .events = std::move(events),
        .max_attempts = std::clamp<std::uint32_t>(max_attempts, 1, app::kMostAttempts),
        .attempts_used = 0,
        .ticket = ticket,
    };
    return {.ticket = ticket, .signals = std::move(signals)};
}

void PairingWindow::close(app::CloseReason reason) {
    auto state = lock_or_recover(state_, kLock);
    close_open(*state, reason);
}

bool PairingWindow::close(app::WindowTicket window, app::CloseReason reason) {
    auto state = lock_or_recover(state_, kLock);
    if (!state->open || state->open->ticket != window) {
        return false;
    }
    close_open(*state, reason);
    return true;
}

std::optional<std::string> PairingWindow::current_id() {
    auto state = lock_or_recover(state_, kLock);
    expire(*state);
    if (!state->open) {
        return std::nullopt;
    }
    return state->open->window_id;
}

app::ProofCheck PairingWindow::check_proof(std::string_view window_id,
                                           const app::PairingTranscript& transcript,
                                           std::span<const std::uint8_t> proof,
                                           const std::string& address) {
    auto state = lock_or_recover(state_, kLock);
    expire(*state);
    if (!state->open) {
        return {app::ProofCheck::NotOffering{}};
    }
    auto& open = *state->open;
    if (open.window_id != window_id) {
        return {app::ProofCheck::OtherWindow{}};
    }
    // Old entries go before the counts are read, so a party is not refused for proofs that have
    // aged out.
    forget_old_wrong_proofs(*state);
    // An IPv4 address is its own network, whether or not it came mapped into IPv6.
    auto network = app::network_of(address);
    const bool within_network = network.ends_with("/64");
    // The path runs from network to address. Where both are the same string, both levels hold the
    // same count, and the lower address limit is reached first.
    app::FairShare<std::string>::Path party{network, within_network ? address : network};
    if (state->wrong_by_party.of(party) >= static_cast<int>(kWrongPerAddress)) {
        return {app::ProofCheck::Spent{.network = false}};
    }
    if (state->wrong_by_party.of(std::span(party).first(1)) >= static_cast<int>(kWrongPerNetwork)) {
        return {app::ProofCheck::Spent{.network = true}};
    }
    const std::string& code = open.code.expose();
    // An accepted proof spends no attempt and leaves the window open; only report_paired ends it
    // as Paired.
    if (PeerProof::verify(transcript, code, app::PairingRole::Joiner, proof)) {
        return {app::ProofCheck::Accepted{
            .window = open.ticket,
            .host_proof = PeerProof::sign(transcript, code, app::PairingRole::Host),
        }};
    }
    // The count and the queue entry are added together, since forgetting an entry later takes
    // exactly one off the same party.
    state->wrong_by_party.add(party, 1);
    state->wrong.push_back(WrongProof{.at = now_(), .party = std::move(party)});
    open.attempts_used += 1;
    const std::uint32_t used = open.attempts_used;
    // With max_attempts 3, the third wrong proof gives used 3 and left 0; its AttemptFailed is
    // queued before the Closed that follows.
    const std::uint32_t left = used >= open.max_attempts ? 0 : open.max_attempts - used;
    open.events.try_send({app::WindowSignal::AttemptFailed{.used = used, .left = left}});
    if (used >= open.max_attempts) {
        // `open` refers into the state that this call empties, so the answer below uses only the
        // copied numbers.
        close_open(*state, app::CloseReason::Attempts);
    }
    return {app::ProofCheck::WrongCode{.used = used, .left = left}};
}

void PairingWindow::report(app::WindowSignal signal) {
    auto state = lock_or_recover(state_, kLock);
    if (state->open) {
        state->open->events.try_send(std::move(signal));
    }
}

bool PairingWindow::report_paired(app::WindowTicket window, app::PeerPaired peer) {
    auto state = lock_or_recover(state_, kLock);
    expire(*state);
    // A pairing nobody is listening for is refused, so the caller does not take it as delivered.
    if (!state->open || state->open->ticket != window || state->open->events.receiver_gone()) {
        return false;
    }
    if (!state->open->events.try_send({app::WindowSignal::Paired{.peer = std::move(peer)}})) {
        return false;
    }
    close_open(*state, app::CloseReason::Paired);
    return true;
}

void PairingWindow::expire(State& state) {
    if (state.open && now_() >= state.open->deadline) {
        close_open(state, app::CloseReason::Expired);
    }
}

void PairingWindow::forget_old_wrong_proofs(State& state) {
    const auto now = now_();
    // Entries are appended in time order, so the loop can stop at the first one young enough. The
    // size test leaves at most 4,095, which makes room for the one the caller may add.
    while (!state.wrong.empty() && (state.wrong.size() >= kMostRemembered ||
                                    now - state.wrong.front().at >= kWrongRemembered)) {
        state.wrong_by_party.add(state.wrong.front().party, -1);
        state.wrong.pop_front();
    }
}

void PairingWindow::close_open(State& state, app::CloseReason reason) {
    // Closing with no window open does nothing, which keeps Closed to one per opening.
    if (!state.open) {
        return;
    }
    // Dropping the sending end lets the opener end after the signals already sent.
    auto open = std::move(*state.open);
    // A moved-from optional still holds a value, so the reset is what marks the window as closed.
    state.open.reset();
    open.events.try_send(closed(reason));
}

}  // namespace velmarin::infra

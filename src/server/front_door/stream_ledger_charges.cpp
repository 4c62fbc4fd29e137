#include <algorithm>

#include "server/front_door/stream_ledger.hpp"

// What a connection's frames cost its payers: the frames that open nothing, and the header bytes
// the gate decodes.
namespace velmarin::server {

namespace {

constexpr std::string_view kMostControl =
    "the most frames that open nothing of any connection while its payer's were spent";

// More taken than the burst: a block may take all that is left, however large it is, and only the
// next waits.
bool in_debt(const TokenBucket& bytes, TokenBucket::Clock::time_point now) {
    return bytes.drawn(now) > bytes.burst();
}

// Counts `amount`, about to be drawn from `bucket` of `payer`, against the connection's `owed`:
// what it sent into the payer since the payer last had half its burst left (`episode` marks
// that time, a new number from `episodes` each time), so what it sent before does not count
// against it. The numbers are the ledger's, so an episode of a payer forgotten never matches
// one of a payer that took its place in memory.
void owe(const Allowance& payer, const TokenBucket& bucket, std::uint64_t& episode,
         std::uint64_t& episodes, Seat::Owed& owed, double amount,
         TokenBucket::Clock::time_point now) {
    if (bucket.drawn(now) <= bucket.burst() / 2.0) {
        episode = ++episodes;
    }
    if (owed.payer != &payer || owed.episode != episode) {
        owed = {.payer = &payer, .episode = episode, .amount = 0};
    }
    owed.amount += amount;
}

double owed_to(const Seat::Owed& owed, const Allowance& payer, std::uint64_t episode) {
    return owed.payer == &payer && owed.episode == episode ? owed.amount : 0.0;
}

}  // namespace

std::array<Allowance*, 3> StreamLedger::control_payers(const Seat& seat) {
    auto& payer = seat.header_payer();
    if (!payer.control) {
        payer.control.emplace(limits_.payer_control_burst, limits_.payer_controls_per_second,
                              seat.since);
    }
    return {&payer, seat.net64.get(), &listener_};
}

std::optional<std::string_view> StreamLedger::control(Seat& seat, double units,
                                                      std::string_view reason,
                                                      Clock::time_point now) {
    if (!seat.control.draw(units, now)) {
        return reason;
    }
    const auto payers = control_payers(seat);
    for (std::size_t level = 0; level < payers.size(); ++level) {
        auto* payer = payers[level];
        if (payer == nullptr) {
            continue;
        }
        owe(*payer, *payer->control, payer->control_episode, episodes_, seat.control_owed[level],
            units, now);
        if (payer->control->draw(units, now)) {
            continue;
        }
        // The payer's connections are those that pay it: of its workstation or address, its /64
        // or the listener. A workstation's connection at an address pays its workstation, not the
        // address, so a stranger's frames there never close it. Each is weighed by what it sent
        // into this debt, not by what is left of its own allowance: a flood spread so thinly that
        // each connection's own allowance comes back between its frames still runs up its
        // connections' shares of the debt. One that sent no more than a client connecting is
        // never the one closed: a workstation's new channel signing in where a stranger spent
        // its address's allowance, by connections still there or gone.
        const auto sent = [&](const Seat& s) {
            return owed_to(s.control_owed[level], *payer, payer->control_episode);
        };
        Seat* most = nullptr;
        for (auto* s : seats_) {
            const bool pays =
                payer == &listener_ || s->net64.get() == payer || &s->header_payer() == payer;
            if (pays && (most == nullptr || sent(*s) > sent(*most))) {
                most = s;
            }
        }
        if (most == nullptr || sent(*most) <= limits_.control_connecting) {
            continue;
        }
        if (most == &seat || sent(*most) <= sent(seat)) {
            return kMostControl;
        }
        cut(*most, kMostControl);
    }
    return std::nullopt;
}

void StreamLedger::control_credit(Seat& seat, int units, Clock::time_point now) {
    const double credit = -units;
    seat.control.draw(credit, now);
    const auto payers = control_payers(seat);
    for (std::size_t level = 0; level < payers.size(); ++level) {
        if (auto* payer = payers[level]) {
            owe(*payer, *payer->control, payer->control_episode, episodes_,
                seat.control_owed[level], credit, now);
            payer->control->draw(credit, now);
        }
    }
}

std::array<Allowance*, 3> StreamLedger::header_payers(const Seat& seat) {
    return {&seat.header_payer(), seat.net64.get(), &listener_};
}

void StreamLedger::pay_header_bytes(Seat& seat, std::size_t bytes, Clock::time_point now) {
    const auto payers = header_payers(seat);
    for (std::size_t level = 0; level < payers.size(); ++level) {
        auto* payer = payers[level];
        if (payer == nullptr) {
            continue;
        }
        // With half its burst left, the payer owes nothing worth weighing: what was sent before
        // does not count against the connection.
        owe(*payer, *payer->header_bytes, payer->header_episode, episodes_, seat.header_owed[level],
            double(bytes), now);
        payer->header_bytes->draw(double(bytes), now);
    }
}

StreamLedger::Clock::duration StreamLedger::header_wait(const Seat& seat, Clock::time_point now) {
    const auto owed = [](const Seat& s, std::size_t level, const Allowance& payer) {
        return owed_to(s.header_owed[level], payer, payer.header_episode);
    };
    const auto payers = header_payers(seat);
    Clock::duration wait{};
    for (std::size_t level = 0; level < payers.size(); ++level) {
        const auto* payer = payers[level];
        if (payer == nullptr || !in_debt(*payer->header_bytes, now)) {
            continue;
        }
        const auto& bytes = *payer->header_bytes;
        if (bytes.drawn(now) > 2.0 * bytes.burst()) {
            wait = std::max(wait, bytes.until_drawn(2.0 * bytes.burst(), now));
            continue;
        }
        const double own = owed(seat, level, *payer);
        double most = 0;
        for (const auto* other : seats_) {
            if (other != &seat) {
                most = std::max(most, owed(*other, level, *payer));
            }
        }
        if (own > 0 && 2 * own > most) {
            wait = std::max(wait, bytes.until_one(now));
        }
    }
    return wait;
}

}  // namespace velmarin::server

#include <algorithm>
#include <iterator>
#include <vector>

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
    for (auto* payer : control_payers(seat)) {
        if (payer == nullptr || payer->control->draw(units, now)) {
            continue;
        }
        // The payer's connections are those that pay it: of its workstation or address, its /64
        // or the listener. A workstation's connection at an address pays its workstation, not the
        // address, so a stranger's frames there never close it.
        std::vector<Seat*> of_payer;
        std::ranges::copy_if(seats_, std::back_inserter(of_payer), [&](const Seat* s) {
            return payer == &listener_ || s->net64.get() == payer || &s->header_payer() == payer;
        });
        const auto spent = [now](const Seat* s) { return s->control.drawn(now); };
        const auto most = std::ranges::max_element(of_payer, {}, spent);
        if (most == of_payer.end() || spent(*most) <= limits_.control_connecting) {
            continue;
        }
        if (*most == &seat || spent(*most) <= spent(&seat)) {
            return kMostControl;
        }
        cut(**most, kMostControl);
    }
    return std::nullopt;
}

void StreamLedger::control_credit(Seat& seat, int units, Clock::time_point now) {
    const double credit = -units;
    seat.control.draw(credit, now);
    for (auto* payer : control_payers(seat)) {
        if (payer != nullptr) {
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
        auto& owed = seat.header_owed[level];
        // With half its burst left, the payer owes nothing worth weighing: what was sent before
        // does not count against the connection.
        if (payer->header_bytes->drawn(now) <= payer->header_bytes->burst() / 2.0) {
            ++payer->header_episode;
        }
        if (owed.payer != payer || owed.episode != payer->header_episode) {
            owed = {.payer = payer, .episode = payer->header_episode, .bytes = 0};
        }
        owed.bytes += double(bytes);
        payer->header_bytes->draw(double(bytes), now);
    }
}

StreamLedger::Clock::duration StreamLedger::header_wait(const Seat& seat, Clock::time_point now) {
    const auto owed_to = [](const Seat& s, std::size_t level, const Allowance& payer) {
        const auto& owed = s.header_owed[level];
        return owed.payer == &payer && owed.episode == payer.header_episode ? owed.bytes : 0.0;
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
        const double own = owed_to(seat, level, *payer);
        double most = 0;
        for (const auto* other : seats_) {
            if (other != &seat) {
                most = std::max(most, owed_to(*other, level, *payer));
            }
        }
        if (own > 0 && 2 * own > most) {
            wait = std::max(wait, bytes.until_one(now));
        }
    }
    return wait;
}

}  // namespace velmarin::server

#include "server/front_door/stream_ledger.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "app/sync/gave_way.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kAddressFull =
    "more streams open from one address than any address holds";
constexpr std::string_view kNet64Full =
    "more streams open from one network without a token than a practice holds";
constexpr std::string_view kListenerFull = "the server's streams without a token were all taken";
constexpr std::string_view kResetTooFast = "streams reset faster than any client resets them";
constexpr std::string_view kMostResets =
    "the most resets of any client while the server's resets were spent";
constexpr std::string_view kMostOfAddress =
    "the most resets of an address's connections while the address's resets were spent";
constexpr std::string_view kAddressBlocked =
    "the most answers held back by a client's windows while it held back more than any client does";
constexpr std::string_view kMostBlocked =
    "the most answers held back by windows while the server held back too many";

}  // namespace

Allowance::Allowance(int streams, std::optional<Rate> opens, std::optional<Rate> resets,
                     Clock::time_point now)
    : streams(streams) {
    if (opens) {
        this->opens.emplace(opens->burst, opens->per_second, now);
    }
    if (resets) {
        this->resets.emplace(resets->burst, resets->per_second, now);
    }
}

Seat::Seat(const FrameLimits& limits, std::shared_ptr<Allowance> address,
           std::shared_ptr<Allowance> net64, Clock::time_point now)
    : since(now),
      address(std::move(address)),
      net64(std::move(net64)),
      opens(limits.open_burst, limits.opens_per_second, now),
      resets(limits.reset_burst, limits.resets_per_second, now),
      light_opens(2 * limits.light_use, limits.light_per_second, now),
      light_resets(2 * limits.light_use, limits.light_per_second, now),
      control(limits.control_burst, limits.control_per_second, now),
      light_use_(limits.light_use),
      settled_after_(limits.settled_after) {}

bool Seat::settled_and_light(Clock::time_point now) const {
    return now - since >= settled_after_ && light_opens.drawn(now) <= light_use_ &&
           light_resets.drawn(now) <= light_use_;
}

void Seat::carry(std::shared_ptr<Allowance> workstation, Clock::time_point until) {
    const auto found = std::ranges::find(carried, workstation, &Carried::workstation);
    if (found != carried.end()) {
        until = std::max(until, found->until);
        carried.erase(found);
    }
    if (tell_carried) {
        tell_carried(workstation->subject, until);
    }
    carried_once = true;
    carried.push_back({.workstation = std::move(workstation), .until = until});
}

void Seat::drop_ended(Clock::time_point now) {
    std::erase_if(carried, [now](const Carried& c) { return c.until <= now; });
}

Allowance* Seat::holder(const Allowance* came_with, Clock::time_point now) const {
    const auto found = std::ranges::find_if(
        carried, [came_with](const Carried& c) { return c.workstation.get() == came_with; });
    return came_with != nullptr && found != carried.end() && found->until > now
               ? found->workstation.get()
               : nullptr;
}

std::shared_ptr<Allowance> Seat::workstation(Clock::time_point now) const {
    return !carried.empty() && carried.back().until > now ? carried.back().workstation : nullptr;
}

StreamLedger::StreamLedger(FrameLimits limits, TokenCheck tokens, Clock::time_point now,
                           TokenForm token_form)
    : limits_(limits),
      tokens_(std::move(tokens), TokenCache::Settings{}, std::move(token_form)),
      checks_(limits.token_check_burst, limits.token_checks_per_second, now),
      listener_(limits.streams_per_listener,
                Allowance::Rate{.burst = limits.listener_open_burst,
                                .per_second = limits.listener_opens_per_second},
                Allowance::Rate{.burst = limits.listener_reset_burst,
                                .per_second = limits.listener_resets_per_second},
                now) {
    listener_.header_bytes.emplace(limits.listener_header_byte_burst,
                                   limits.listener_header_bytes_per_second, now);
    listener_.control.emplace(limits.listener_control_burst, limits.listener_controls_per_second,
                              now);
}

std::shared_ptr<Allowance> StreamLedger::allowance(
    std::unordered_map<std::string, std::shared_ptr<Allowance>>& of, const std::string& key,
    int streams, std::optional<Allowance::Rate> opens, std::optional<Allowance::Rate> resets,
    Clock::time_point now) {
    auto& found = of[key];
    if (!found) {
        found = std::make_shared<Allowance>(streams, opens, resets, now);
    }
    return found;
}

std::shared_ptr<Allowance> StreamLedger::paying_allowance(
    std::unordered_map<std::string, std::shared_ptr<Allowance>>& of, const std::string& key,
    int streams, std::optional<Allowance::Rate> opens, std::optional<Allowance::Rate> resets,
    Clock::time_point now) {
    auto found = allowance(of, key, streams, opens, resets, now);
    if (!found->header_bytes) {
        found->header_bytes.emplace(limits_.header_byte_burst, limits_.header_bytes_per_second,
                                    now);
    }
    return found;
}

std::shared_ptr<Seat> StreamLedger::seat(const std::string& address, const std::string& net64,
                                         Clock::time_point now) {
    auto of_address = paying_allowance(
        addresses_, address, limits_.streams_per_address,
        Allowance::Rate{.burst = limits_.open_burst, .per_second = limits_.opens_per_second},
        Allowance::Rate{.burst = limits_.reset_burst, .per_second = limits_.resets_per_second},
        now);
    if (!of_address->checks) {
        of_address->checks.emplace(limits_.address_token_check_burst,
                                   limits_.address_token_checks_per_second, now);
        of_address->seen = now;
    }
    std::shared_ptr<Allowance> of_net64;
    if (!net64.empty()) {
        of_net64 = allowance(net64s_, net64, limits_.streams_per_net64,
                             Allowance::Rate{.burst = limits_.net64_open_burst,
                                             .per_second = limits_.net64_opens_per_second},
                             std::nullopt, now);
        if (!of_net64->checks) {
            of_net64->checks.emplace(limits_.net64_token_check_burst,
                                     limits_.net64_token_checks_per_second, now);
            of_net64->header_bytes.emplace(limits_.net64_header_byte_burst,
                                           limits_.net64_header_bytes_per_second, now);
            of_net64->control.emplace(limits_.net64_control_burst,
                                      limits_.net64_controls_per_second, now);
        }
    }
    auto seat = std::make_shared<Seat>(limits_, std::move(of_address), std::move(of_net64), now);
    // Eight bytes, as the string's own storage holds them: a seat, once gone, is not its
    // successor at the same place in memory.
    const auto made = seats_made_++;
    seat->turn_path = {net64.empty() ? address : net64, address,
                       std::string(reinterpret_cast<const char*>(&made), sizeof made)};
    seats_.push_back(seat.get());
    return seat;
}

void StreamLedger::leave(Seat& seat) {
    if (!std::exchange(seat.in_ledger, false)) {
        return;
    }
    std::erase(seats_, &seat);
    stop_waiting(seat);
    // It is weighed no more, so the next to ask finds the next heaviest; its resets stay its
    // address's, as that address's bucket remembers them.
    weigh_resets(seat, Clock::now());
    strangers_.add(stranger_path(seat), -seat.free);
    request_bytes_.add(stranger_path(seat), -seat.request_bytes);
    for (const auto& [workstation, held] : seat.with_token) {
        workstation_shares_.add(workstation_path(seat, *workstation), -held);
    }
}

std::array<std::uintptr_t, 3> StreamLedger::stranger_path(const Seat& seat) {
    const auto* top = seat.net64 && !seat.own_network ? seat.net64.get() : seat.address.get();
    return {std::uintptr_t(top), std::uintptr_t(seat.address.get()), std::uintptr_t(&seat)};
}

std::array<std::uintptr_t, 3> StreamLedger::reset_path(const Seat& seat) {
    const auto* top = seat.net64 ? seat.net64.get() : seat.address.get();
    return {std::uintptr_t(top), std::uintptr_t(seat.address.get()), std::uintptr_t(&seat)};
}

bool StreamLedger::weigh_resets(Seat& seat, Clock::time_point now) {
    const auto path = reset_path(seat);
    const auto address = std::span<const std::uintptr_t>(path).first(2);
    const int before = resets_.of(address);
    const int own = seat.in_ledger ? int(std::lround(seat.resets.drawn(now))) : 0;
    const bool own_changed = own != seat.resets_weighed;
    // The address's weight besides its connections' comes off first: it may come to hold
    // nothing there, and one holding nothing is not weighed.
    resets_.add_elsewhere(address, -std::exchange(seat.address->resets_weighed, 0));
    resets_.add(path, own - std::exchange(seat.resets_weighed, own));
    // An address holds at least what its bucket drew, its connections gone included.
    if (const int held = resets_.of(address); held > 0) {
        seat.address->resets_weighed =
            std::max(0, int(std::lround(seat.address->resets->drawn(now))) - held);
        resets_.add_elsewhere(address, seat.address->resets_weighed);
    }
    return own_changed || resets_.of(address) != before;
}

std::array<std::uintptr_t, 2> StreamLedger::workstation_path(const Seat& seat,
                                                             const Allowance& workstation) {
    return {std::uintptr_t(&workstation), std::uintptr_t(&seat)};
}

std::shared_ptr<Allowance> StreamLedger::workstation(const std::string& subject,
                                                     Clock::time_point now) {
    std::optional<Allowance::Rate> opens;
    if (limits_.workstation_open_burst > 0) {
        opens = Allowance::Rate{.burst = limits_.workstation_open_burst,
                                .per_second = limits_.workstation_opens_per_second};
    }
    auto allowance = paying_allowance(
        workstations_, subject, limits_.streams_per_workstation, opens,
        Allowance::Rate{.burst = limits_.reset_burst, .per_second = limits_.resets_per_second},
        now);
    allowance->subject = subject;
    return allowance;
}

bool StreamLedger::wider_opening_left(const Seat& seat, Clock::time_point now) const {
    return seat.at_own_rate ||
           ((!seat.net64 || seat.net64->opens->has(now)) && listener_.opens->has(now));
}

bool StreamLedger::new_channel(const Seat& seat) const {
    return !seat.carried_once && seat.opened < limits_.new_channel_calls;
}

bool StreamLedger::opening_left(const Seat& seat, Clock::time_point now) const {
    return seat.address->opens->has(now) && wider_opening_left(seat, now);
}

void StreamLedger::take_wider_opening(Seat& seat, Clock::time_point now) {
    // A standing address's openings are its own: those of its /64 and the listener are left to
    // the strangers they bound.
    if (seat.at_own_rate) {
        return;
    }
    if (seat.net64) {
        seat.net64->opens->take(now);
    }
    listener_.opens->take(now);
}

void StreamLedger::take_opening_of(Seat& seat, Clock::time_point now) {
    seat.address->opens->take(now);
    ++seat.opened;
    take_wider_opening(seat, now);
}

std::expected<bool, std::string_view> StreamLedger::take_opening(Seat& seat, Clock::time_point now,
                                                                 bool own_rate) {
    // A connection the ledger cut off while another asked may still read a new stream before it
    // is closed; queued, it would stay among the waiting once it has gone.
    if (!seat.in_ledger) {
        return std::unexpected(seat.cut_off.value_or(kOpenedTooFast));
    }
    seat.opens.take(now);
    // At a standing address a new channel's first calls open at the address's own rate, its early
    // Watch among them: otherwise a stranger's connections there, made since the address came to
    // stand, would take each of the address's openings in the standing addresses' turns while the
    // sign-in's Watch waited among the strangers'. One that reset lately is no sign-in.
    seat.at_own_rate =
        own_rate || (seat.standing && new_channel(seat) && seat.light_resets.drawn(now) <= 0);
    auto& line = seat.at_own_rate ? standing_line_ : strangers_line_;
    const auto waits_for_address = [&](const Seat* other) {
        return other->address == seat.address;
    };
    // Streams that wait for the same address's or /64's openings go first; at a standing address,
    // those that wait for its own.
    const bool queue_ahead = std::ranges::any_of(line.seats, [&](const Seat* other) {
        return waits_for_address(other) ||
               (!seat.at_own_rate && seat.net64 && other->net64 == seat.net64);
    });
    // An address's openings are shared by connection: a new channel's first streams (an
    // introduction, an enrolment, its sign-in, an early Watch) go at once while the address's debt
    // is under a second of its rate and none of the address's waits, else before every connection
    // served lately. They are the address's like any: a stranger opening a connection for each
    // call starts no more of them than its address's rate and that second. The address's other
    // connections asking again pay the debt back, and calls already waiting are not passed by a
    // stream of new channels keeping the debt above what they need. The openings of its /64 and
    // the listener, which strangers elsewhere share, it takes as any stream does.
    const bool new_channel = this->new_channel(seat);
    if (new_channel && std::ranges::none_of(line.seats, waits_for_address) &&
        wider_opening_left(seat, now) &&
        seat.address->opens->drawn(now) < seat.address->opens->burst() + limits_.opens_per_second) {
        ++seat.opened;
        seat.address->opens->draw(1, now);
        take_wider_opening(seat, now);
        line.turns.served(line.path_of(seat));
        return true;
    }
    if (!queue_ahead && opening_left(seat, now)) {
        take_opening_of(seat, now);
        // Served now, as a turn would serve it: its /64 (but at a standing address, whose
        // openings are its own), address and connection go behind those that wait, should they
        // come to wait themselves.
        line.turns.served(line.path_of(seat));
        return true;
    }
    // A connection that opened more than one connection's worth beyond its address's rate, as
    // only a flood does, is not worth its turn.
    if (seat.opens.drawn(now) > limits_.streams_per_connection) {
        return std::unexpected(kOpenedTooFast);
    }
    seat.waiting_since = now;
    const auto head_start =
        seat.settled_and_light(now) ? limits_.settled_head_start : Clock::duration{};
    seat.turn_order =
        std::uint64_t(std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  (now - head_start).time_since_epoch())
                                                  .count()));
    // And past that debt, each of them still waits as a newcomer's, before the connections
    // served lately: a new connection's first does anyway. But not one that reset lately: a
    // stranger's connections made again as fast as they are closed for their resets are new
    // channels too, and a sign-in's early Watch would wait behind each of them.
    if (new_channel && seat.light_resets.drawn(now) <= 0) {
        line.turns.forget(line.path_of(seat));
    }
    line.seats.push_back(&seat);
    line.turns.wait(line.path_of(seat), std::uintptr_t(&seat), seat.turn_order);
    return false;
}

template <typename More>
void StreamLedger::take_turns(Line& line, More more, Clock::time_point now,
                              std::vector<std::uint64_t>& through) {
    // Asked after every event while streams wait: when nothing could be let through, nothing can
    // for a moment, unless another stream came to wait.
    if (line.seats.empty() || !more() ||
        (now < line.quiet_until && line.seats.size() == line.waiting_when_quiet)) {
        return;
    }
    const auto before = through.size();
    // Connections of an address or /64 whose openings are spent, out of the line until the end.
    std::vector<Seat*> held_back;
    while (more()) {
        const auto next = line.turns.next();
        if (!next) {
            break;
        }
        auto* seat = reinterpret_cast<Seat*>(std::uintptr_t(*next));
        if (!opening_left(*seat, now)) {
            line.turns.leave(*next);
            held_back.push_back(seat);
            continue;
        }
        take_opening_of(*seat, now);
        line.turns.serve(*next);
        seat->waiting_since.reset();
        through.push_back(seat->owner);
    }
    // Back as they were: a party's place is kept by when it was last served, and by its first.
    std::ranges::stable_sort(held_back, {}, &Seat::turn_order);
    for (auto* seat : held_back) {
        line.turns.wait(line.path_of(*seat), std::uintptr_t(seat), seat->turn_order);
    }
    std::erase_if(line.seats, [](const Seat* seat) { return !seat->waiting_since; });
    if (through.size() == before) {
        line.quiet_until = now + kQuietAfterNone;
        line.waiting_when_quiet = line.seats.size();
    }
}

std::vector<std::uint64_t> StreamLedger::let_through(Clock::time_point now) {
    std::vector<std::uint64_t> through;
    // Standing addresses' first, each at its own rate.
    take_turns(
        standing_line_, [] { return true; }, now, through);
    take_turns(
        strangers_line_, [&] { return listener_.opens->has(now); }, now, through);
    return through;
}

bool StreamLedger::may_check_token(Seat& seat, Clock::time_point now) {
    auto& address = *seat.address;
    if (!address.checks->has(now) || (seat.net64 && !seat.net64->checks->has(now)) ||
        !checks_.has(now)) {
        return false;
    }
    // A holder whose checks keep failing sends made-up tokens, or tokens it has no more.
    const auto failing = [&](const Allowance* holder) {
        return holder != nullptr && holder->refused_in_a_row >= 2 &&
               now - holder->last_refused < limits_.longest_token_check_turn;
    };
    const double half = limits_.token_check_burst / 2.0;
    const double left = limits_.token_check_burst - checks_.drawn(now);
    // Past half, only addresses whose checks have not been failing are checked at once, so a
    // flood of made-up tokens, once refused, leaves the rest to a workstation's real one, even
    // from an address new to the listener; past a quarter, in turn, so that addresses new to the
    // listener do not go before a workstation's channel held for hours.
    if (left < half && (failing(&address) || failing(seat.net64.get()))) {
        return false;
    }
    if (left < half / 2) {
        const auto turn = std::min<Clock::duration>(
            std::chrono::duration_cast<Clock::duration>(limits_.token_check_turn * (half / left)),
            limits_.longest_token_check_turn);
        if (now - address.checked.value_or(address.seen) < turn) {
            return false;
        }
    }
    address.checks->take(now);
    if (seat.net64) {
        seat.net64->checks->take(now);
    }
    checks_.take(now);
    address.checked = now;
    return true;
}

void StreamLedger::check_accepted(Seat& seat, Clock::time_point now) {
    seat.address->checks->give_back(now);
    if (seat.net64) {
        seat.net64->checks->give_back(now);
    }
    checks_.give_back(now);
    seat.address->refused_in_a_row = 0;
    if (seat.net64) {
        seat.net64->refused_in_a_row = 0;
    }
}

void StreamLedger::check_refused(Seat& seat, Clock::time_point now) {
    for (auto* holder : {seat.address.get(), seat.net64.get()}) {
        if (holder != nullptr) {
            ++holder->refused_in_a_row;
            holder->last_refused = now;
        }
    }
}

void StreamLedger::stop_waiting(Seat& seat) {
    if (std::exchange(seat.waiting_since, std::nullopt)) {
        for (auto* line : {&strangers_line_, &standing_line_}) {
            std::erase(line->seats, &seat);
            line->turns.leave(std::uintptr_t(&seat));
        }
    }
}

std::expected<Allowance*, std::string_view> StreamLedger::count_in(Seat& seat, Allowance* came_with,
                                                                   Clock::time_point now) {
    auto* holder = seat.holder(came_with, now);
    // One gives way for each newcomer: a bound passed by streams whose token ended comes back
    // as they end, not all at once.
    if (holder != nullptr) {
        if (!holder->has_room() && !give_way(seat, holder, holder, now)) {
            return std::unexpected(kWorkstationFull);
        }
    } else {
        const std::pair<Allowance*, std::string_view> bounds[] = {
            {seat.address.get(), kAddressFull},
            {seat.own_network ? nullptr : seat.net64.get(), kNet64Full},
            {&listener_, kListenerFull}};
        for (const auto& [bound, full] : bounds) {
            if (bound != nullptr && !bound->has_room() && !give_way(seat, bound, nullptr, now)) {
                return std::unexpected(full);
            }
        }
    }
    count(seat, holder, 1);
    return holder;
}

Allowance* StreamLedger::recount(Seat& seat, Allowance* came_with, Allowance* held_by,
                                 Clock::time_point now) {
    auto* holder = seat.holder(came_with, now);
    if (holder != held_by) {
        count(seat, held_by, -1);
        count(seat, holder, 1);
    }
    return holder;
}

void StreamLedger::finish(Seat& seat, Allowance* holder) {
    count(seat, holder, -1);
}

void StreamLedger::count(Seat& seat, Allowance* holder, int change) {
    if (holder != nullptr) {
        holder->open += change;
        auto& held = seat.with_token;
        auto found = std::ranges::find(held, holder, &std::pair<const Allowance*, int>::first);
        if (found == held.end()) {
            found = held.insert(held.end(), {holder, 0});
        }
        found->second += change;
        if (found->second == 0) {
            held.erase(found);
        }
        if (seat.in_ledger) {
            workstation_shares_.add(workstation_path(seat, *holder), change);
        }
        return;
    }
    seat.address->open += change;
    if (seat.net64 && !seat.own_network) {
        seat.net64->open += change;
    }
    listener_.open += change;
    seat.free += change;
    if (seat.in_ledger) {
        strangers_.add(stranger_path(seat), change);
    }
}

bool StreamLedger::give_way(Seat& seat, const Allowance* full, Allowance* workstation,
                            Clock::time_point now) {
    // Where the asker is one of the holders weighed, the heaviest must hold at least two more:
    // a stream moving between two that differ by one only swaps who holds more, and two
    // connections of one client would take it from each other for ever. An asker holding nothing
    // is served all the same.
    constexpr int kMargin = 2;
    std::optional<app::FairShare<std::uintptr_t>::Turn> turn;
    // Whether the turn may have left the asker's path at the top (its /64 as a whole giving way).
    bool top_left = true;
    if (workstation != nullptr) {
        // The connection carrying the workstation's newest token is the owner's, who renews; a
        // thief holding a token it cannot renew spreads its streams thinly over many connections
        // and would win every tie of the margin. Such connections give way to the owner's,
        // heaviest first, whatever the margin, and never take the owner's streams.
        if (auto* older = heaviest_with_older_token(seat, *workstation)) {
            return cut_off(*older, workstation, now);
        }
        // A workstation's connections, by the streams they hold for it: a thief's streams give
        // way before the owner's calls.
        turn = workstation_shares_.giving_way(workstation_path(seat, *workstation), 1, kMargin);
        if (turn && !turn->own &&
            newer_token(*reinterpret_cast<const Seat*>(turn->path.back()), seat, *workstation)) {
            return false;
        }
    } else {
        const auto path = stranger_path(seat);
        // The holder whose bound is met: the listener, a /64 (or an IPv4 address, its own), or an
        // address.
        const std::size_t within = full == &listener_ ? 0 : full == seat.net64.get() ? 1 : 2;
        // A holder that gave way lately is weighed as holding a stream at its own level: its /64
        // (an IPv4 address is its own) where the /64 gave way as a whole, its address below it,
        // and within the address the connection itself. A neighbour's memory never weighs on an
        // address that did nothing, nor a connection's on another of its address: a workstation's
        // new channel at a NAT address where a stranger's connections take each other's places
        // asks as the newcomer it is.
        const app::GaveWay memory{limits_.gave_way_memory};
        const auto lately = [&](const std::optional<Clock::time_point>& since) {
            return memory.weighs(since, now) ? 1 : 0;
        };
        const int address = lately(seat.address->gave_way);
        const int top = seat.net64 && !seat.own_network ? lately(seat.net64->gave_way) : address;
        turn =
            strangers_.giving_way(path, within, kMargin, {top, address, lately(seat.gave_way), 0});
        if (within == 2 && seat.net64) {
            // An address that came to stand holds its connections weighed with its /64's (those
            // from before) and those weighed as a network of its own (those since) apart: at the
            // address's bound they are one address, and the heaviest of both gives way, one from
            // before where they hold alike (they never carried a token there). A workstation's
            // new channel at a NAT address it shares with a stranger is served beside the
            // stranger's streams opened before the workstation's token stood there.
            const auto* other_top = seat.own_network ? static_cast<const void*>(seat.net64.get())
                                                     : static_cast<const void*>(seat.address.get());
            const std::array<std::uintptr_t, 3> other{std::uintptr_t(other_top), path[1], path[2]};
            const auto elsewhere = strangers_.giving_way(
                other, 2, kMargin, {0, 0, std::max(lately(seat.gave_way), seat.free), 0});
            const auto held = [&](const auto& t) {
                return t && !t->own ? strangers_.of(t->path) : 0;
            };
            const int there = held(elsewhere);
            if (there > 0 && (there > held(turn) || (there == held(turn) && seat.own_network))) {
                turn = elsewhere;
                top_left = false;
            }
        }
    }
    if (!turn || turn->own) {
        return false;
    }
    auto& giver = *reinterpret_cast<Seat*>(turn->path.back());
    const auto opened = giver.give_way ? giver.give_way(workstation, now) : std::nullopt;
    if (!opened) {
        return false;
    }
    // Within its address the connection is remembered however young its stream was: holders that
    // ask again at once as they are cut off would otherwise take each other's places as fast as
    // they ask, and a newcomer's stream among them would be the next taken in milliseconds.
    if (workstation == nullptr) {
        app::GaveWay{limits_.gave_way_memory}.gave_way(giver.gave_way, now);
    }
    // A stream that held its place a while had its turn; an Authenticate cut off a moment after
    // it came had none. The memory is the address's, and its /64's only where the /64 as a whole
    // was the holder that gave way (the turn left the asker's path at the top): one address
    // holding the most within a practice's /64 must not leave the practice's workstations
    // refused.
    if (workstation == nullptr && now - *opened >= limits_.held_a_while) {
        const app::GaveWay memory{limits_.gave_way_memory};
        memory.gave_way(giver.address->gave_way, now);
        if (giver.net64 && !giver.own_network && top_left &&
            turn->path.front() != stranger_path(seat).front()) {
            memory.gave_way(giver.net64->gave_way, now);
        }
    }
    cut_off_.push_back(giver.owner);
    return true;
}

bool StreamLedger::cut_off(Seat& giver, Allowance* workstation, Clock::time_point now) {
    if (!giver.give_way || !giver.give_way(workstation, now)) {
        return false;
    }
    cut_off_.push_back(giver.owner);
    return true;
}

std::optional<StreamLedger::Clock::time_point> StreamLedger::token_until(
    const Seat& seat, const Allowance& workstation) {
    const auto found = std::ranges::find_if(
        seat.carried, [&](const Seat::Carried& c) { return c.workstation.get() == &workstation; });
    return found == seat.carried.end() ? std::nullopt : std::optional(found->until);
}

bool StreamLedger::newer_token(const Seat& seat, const Seat& than, const Allowance& workstation) {
    // Tokens issued within a moment of each other (one sign-in's channels) are alike.
    constexpr auto kAlike = std::chrono::milliseconds(500);
    const auto mine = token_until(seat, workstation);
    const auto theirs = token_until(than, workstation);
    return mine && (!theirs || *theirs < *mine - kAlike);
}

Seat* StreamLedger::heaviest_with_older_token(const Seat& asker, const Allowance& workstation) {
    Seat* heaviest = nullptr;
    int most = 0;
    for (auto* other : seats_) {
        if (other == &asker || !newer_token(asker, *other, workstation)) {
            continue;
        }
        const int held = workstation_shares_.of(workstation_path(*other, workstation));
        if (held > most) {
            heaviest = other;
            most = held;
        }
    }
    return heaviest;
}

std::optional<std::string_view> StreamLedger::reset(Seat& seat, Allowance* workstation,
                                                    Clock::time_point now) {
    // Into debt past its burst: a connection resetting on keeps its count, light or not.
    seat.light_resets.draw(1, now);
    if (workstation != nullptr) {
        // A workstation's resets are its own business until they pass its own allowance.
        return workstation->resets->take(now) ? std::nullopt
                                              : std::optional<std::string_view>(kResetTooFast);
    }
    // Cut off while another asked, it is closed already.
    if (!seat.in_ledger) {
        return seat.cut_off.value_or(kMostResets);
    }
    seat.resets.take(now);
    const bool light = seat.settled_and_light(now);
    const bool within = seat.address->resets->take(now);
    weigh_resets(seat, now);
    // Past its address's allowance, its connections share what the address may reset: the one
    // that reset the most gives way, never one that only cancelled a few calls.
    if (!within && !light) {
        if (const auto fault = give_way_for_resets(
                seat, 2, {.giver = kMostOfAddress, .own = kResetTooFast}, now)) {
            return fault;
        }
    }
    if (listener_.resets->take(now) || light) {
        return std::nullopt;
    }
    // Past the listener's, shared by all clients, the same one rule from the top.
    return give_way_for_resets(seat, 0, {.giver = kMostResets, .own = kMostResets}, now);
}

std::optional<std::string_view> StreamLedger::give_way_for_resets(Seat& seat, std::size_t within,
                                                                  Reasons reasons,
                                                                  Clock::time_point now) {
    // The one holding the most gives way, at least two more than the asker's where they differ
    // (a client that reset once or twice only cancelled calls), its connection holding the most;
    // the asker's reset goes on.
    constexpr int kMargin = 2;
    const auto path = reset_path(seat);
    for (;;) {
        const auto turn = resets_.giving_way(path, within, kMargin);
        if (!turn || turn->own) {
            break;
        }
        auto& giver = *reinterpret_cast<Seat*>(turn->path.back());
        // Weighed as of its last reset, it holds less now, and another may hold the most.
        if (weigh_resets(giver, now)) {
            continue;
        }
        // Within an address, never one that only cancelled a few calls: where the listener's are
        // spent, the address holding the most gives way as a whole, by its heaviest connection.
        if (within == 0 || !cancelled_a_few(giver, now)) {
            cut(giver, reasons.giver);
            return std::nullopt;
        }
        break;
    }
    // Its own connection holds the most, or one that only cancelled a few calls does: it goes,
    // unless it only cancelled a few calls itself.
    if (cancelled_a_few(seat, now)) {
        return std::nullopt;
    }
    return reasons.own;
}

bool StreamLedger::cancelled_a_few(const Seat& seat, Clock::time_point now) const {
    return seat.light_resets.drawn(now) <= limits_.cancels_at_once;
}

std::optional<std::string_view> StreamLedger::blocked(Seat& seat, int change) {
    seat.blocked += change;
    seat.address->blocked += change;
    blocked_ += change;
    if (change <= 0) {
        return std::nullopt;
    }
    // The connection of `address` holding back the most is closed; the reason when that is the
    // one asking.
    const auto cut = [&](const Allowance* address,
                         std::string_view reason) -> std::optional<std::string_view> {
        Seat* most = nullptr;
        for (auto* other : seats_) {
            if (other->address.get() == address &&
                (most == nullptr || other->blocked > most->blocked)) {
                most = other;
            }
        }
        if (most == nullptr || most == &seat) {
            return reason;
        }
        this->cut(*most, reason);
        return std::nullopt;
    };
    if (seat.address->blocked > limits_.blocked_answers_per_address) {
        if (auto fault = cut(seat.address.get(), kAddressBlocked)) {
            return fault;
        }
    }
    if (blocked_ > limits_.blocked_answers_per_listener) {
        const Allowance* most = nullptr;
        for (const auto* other : seats_) {
            if (most == nullptr || other->address->blocked > most->blocked) {
                most = other->address.get();
            }
        }
        if (most != nullptr) {
            return cut(most, kMostBlocked);
        }
    }
    return std::nullopt;
}

void StreamLedger::cut(Seat& seat, std::string_view reason) {
    seat.cut_off = reason;
    cut_off_.push_back(seat.owner);
    leave(seat);
}

std::vector<std::uint64_t> StreamLedger::take_cut_off() {
    return std::exchange(cut_off_, {});
}

void StreamLedger::forget_idle(Clock::time_point now) {
    const auto idle = [now, turn = limits_.longest_token_check_turn](const auto& entry) {
        const auto& allowance = *entry.second;
        return entry.second.use_count() == 1 && allowance.open == 0 &&
               (!allowance.opens || allowance.opens->whole(now)) &&
               (!allowance.resets || allowance.resets->whole(now)) &&
               (!allowance.header_bytes || allowance.header_bytes->whole(now)) &&
               (!allowance.checks || allowance.checks->whole(now)) &&
               (!allowance.control || allowance.control->whole(now)) &&
               (!allowance.checked || now - *allowance.checked >= turn);
    };
    std::erase_if(addresses_, idle);
    std::erase_if(net64s_, idle);
    std::erase_if(workstations_, idle);
}

}  // namespace velmarin::server

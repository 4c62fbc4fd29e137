#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/sync/fair_share.hpp"
#include "app/sync/turn_order.hpp"
#include "server/front_door/frame_limits.hpp"
#include "server/front_door/token_bucket.hpp"
#include "server/front_door/token_cache.hpp"

namespace velmarin::server {

inline constexpr std::string_view kOpenedTooFast =
    "streams opened faster than any client opens them";
inline constexpr std::string_view kWorkstationFull =
    "more streams open for one workstation than any workstation holds";

// What one holder may hold and do: a workstation, by the token its calls carry; or, for calls
// without a valid token, an address, its /64, or the listener.
struct Allowance {
    using Clock = std::chrono::steady_clock;
    struct Rate {
        int burst;
        int per_second;
    };

    Allowance(int streams, std::optional<Rate> opens, std::optional<Rate> resets,
              Clock::time_point now);
    // Whether it has room for one more stream.
    bool has_room() const { return open < streams; }

    int streams;
    int open = 0;
    // A workstation's: the subject of its token.
    std::string subject;
    // None: not held to a rate.
    std::optional<TokenBucket> opens;
    std::optional<TokenBucket> resets;
    // Answers its connections' windows hold back (an address's).
    int blocked = 0;
    // The header bytes the gate decodes for it (an address's or a workstation's).
    std::optional<TokenBucket> header_bytes;
    // Tokens not cached yet that were checked at once for it (an address's and a /64's), and,
    // for an address, when it came and when it last had one: the listener's last checks go to
    // the address that waited longest since either, and a flood from addresses new to the
    // listener does not go before a workstation's channel held for hours.
    std::optional<TokenBucket> checks;
    Clock::time_point seen{};
    std::optional<Clock::time_point> checked;
    // Tokens checked for it refused in a row, and when the last was (an address's and a /64's):
    // while its checks fail, they wait their turn behind those of holders whose checks do not.
    int refused_in_a_row = 0;
    Clock::time_point last_refused{};
    // What its connections' frames that open nothing cost (FrameLimits::control_burst).
    std::optional<TokenBucket> control;
    // Mark the last times its header bytes, and what its frames that open nothing cost, were
    // found with half their burst left: what its connections sent since then is what ran up its
    // debt.
    std::uint64_t header_episode = 0;
    std::uint64_t control_episode = 0;
    // When the memory of a stream of its that gave way to a newcomer began (an address's and a
    // /64's, app::GaveWay); none: it has none.
    std::optional<Clock::time_point> gave_way;
    // What its resets lately weigh in the ledger's tally of resets beyond those of its
    // connections there (an address's): its connections gone reset too.
    int resets_weighed = 0;
};

// One connection as the ledger counts it. Its FrameCheck holds it; the ledger keeps a plain
// pointer to it only while it is in the ledger (StreamLedger::leave).
struct Seat {
    using Clock = std::chrono::steady_clock;

    Seat(const FrameLimits& limits, std::shared_ptr<Allowance> address,
         std::shared_ptr<Allowance> net64, Clock::time_point now);
    // Served for a while, and asking little lately.
    bool settled_and_light(Clock::time_point now) const;
    // It carried `workstation`'s token, accepted until `until`: the workstation's streams on it
    // are its own until the latest of its tokens on it ends, a renewal carrying them along.
    void carry(std::shared_ptr<Allowance> workstation, Clock::time_point until);
    // Forgets the workstations whose tokens on it have all ended.
    void drop_ended(Clock::time_point now);
    // Who holds a stream on it that came with `came_with`'s token (or opened without one while the
    // connection was that workstation's) now: the workstation while one of its tokens stands on
    // the connection; else nobody, the connection's address (null). Finished calls alike.
    Allowance* holder(const Allowance* came_with, Clock::time_point now) const;
    // The workstation whose token it carried last, while that stands; else null.
    std::shared_ptr<Allowance> workstation(Clock::time_point now) const;

    // Who holds the connection, for the caller to find it again.
    std::uint64_t owner = 0;
    Clock::time_point since;
    std::shared_ptr<Allowance> address;
    // Its /64, for IPv6; none for IPv4.
    std::shared_ptr<Allowance> net64;
    // The workstations whose accepted tokens it carried, each until the latest of them ends, the
    // one it carried last at the back.
    struct Carried {
        std::shared_ptr<Allowance> workstation;
        Clock::time_point until;
    };
    std::vector<Carried> carried;
    // Tells the services each token the connection comes to carry (its workstation's subject and
    // until when it stands), once the connection is theirs; none before.
    std::function<void(const std::string& subject, Clock::time_point until)> tell_carried;
    // Who pays for the header blocks it sends: its workstation, else its address.
    Allowance& header_payer() const {
        return carried.empty() ? *address : *carried.back().workstation;
    }
    // What this connection itself lately opened without a token and reset, at an address's rates,
    // and all it opened and reset at a light user's rate.
    TokenBucket opens;
    TokenBucket resets;
    TokenBucket light_opens;
    TokenBucket light_resets;
    // Its resets lately as the ledger's tally of resets holds them.
    int resets_weighed = 0;
    // When a stream of it without a token last gave way to a newcomer's, however young (the
    // ledger's app::GaveWay): within its address it asks as one holding a stream meanwhile.
    std::optional<Clock::time_point> gave_way;
    int blocked = 0;
    // Its open streams, what it may be made to give up: held by its address, and by each
    // workstation.
    int free = 0;
    std::vector<std::pair<const Allowance*, int>> with_token;
    // Resets its oldest stream held by `holder` (null: its address), one whose request has not
    // ended first; when that was opened, if it had one. Set by its FrameCheck.
    std::function<std::optional<Clock::time_point>(const Allowance* holder, Clock::time_point now)>
        give_way;
    // The bytes of its requests without a token the server has not answered yet (the ledger's
    // tally holds them while it is in the ledger), and what resets its stream holding such bytes
    // (one whose request has not ended first, the oldest first): whether it had one. Set by its
    // FrameCheck.
    int request_bytes = 0;
    std::function<bool(Clock::time_point now)> give_up_request_bytes;
    // Its address is a standing address of a party (a workstation's or peer's whose token stands
    // there): read as the connection comes, and once a second after.
    bool standing = false;
    // It came from a standing address: its streams without a token are weighed as those of a
    // network of their own, its address's, never with its /64's strangers, whose bound is not
    // theirs either, as no connection from a standing address weighs on its /64. Workstations of
    // one /64 restarting together sign in beside strangers filling the listener's streams without
    // one giving way to another, or to a stranger holding one. Set before its first stream.
    bool own_network = false;
    // Openings without a token it took: its first few are a new channel's first calls, while it
    // has never carried a token (one that did is its workstation's, or was).
    int opened = 0;
    bool carried_once = false;
    // The stream it opens without a token now, or waits to open, opens at its address's rate
    // only (StreamLedger::take_opening).
    bool at_own_rate = false;
    // Its new stream without a token waits for an opening since then.
    std::optional<Clock::time_point> waiting_since;
    // Where it waits its turn for an opening: its /64 (an IPv4 address is its own), its address
    // and itself; and its place among those waiting as long (earlier when settled and light).
    std::array<std::string, 3> turn_path;
    std::uint64_t turn_order = 0;
    // The ledger closed it while another connection asked: the reason.
    std::optional<std::string_view> cut_off;
    bool in_ledger = true;
    // What its own frames that open nothing cost lately; and what it sent into each of its
    // payers (its workstation or address, its /64, the listener) since that payer last had half
    // its burst left, of header bytes and of the units its frames that open nothing cost (less
    // what its streams and answers earned meanwhile): what it sent into the payer's debt, however
    // thinly over time, which its own allowance forgets at its rate.
    TokenBucket control;
    struct Owed {
        const Allowance* payer = nullptr;
        std::uint64_t episode = 0;
        double amount = 0;
    };
    std::array<Owed, 3> header_owed{};
    std::array<Owed, 3> control_owed{};

  private:
    int light_use_;
    std::chrono::seconds settled_after_;
};

// The streams of all clients of one listener, on its gate's thread. A stream that carries a valid
// bearer token counts against its workstation's own allowance, whatever address it comes from or
// shares, and so does a stream without a token on a connection that carried the workstation's
// token; but only while a token of that workstation stands on the stream's connection
// (Seat::holder, asked for as long as the stream lives). Any other stream counts against its
// address, its /64 and the listener.
//
// Shares are fair, not first come (app::FairShare). Holders nest: the listener holds /64s (an IPv4
// address is its own), a /64 holds addresses, an address connections; a workstation holds
// connections too. Past a bound, the holder with the most streams, finished calls included, at
// the level where it and the newcomer's holder differ, gives way: its heaviest connection resets
// its oldest stream on both sides (one whose request has not ended first), and the newcomer takes
// its place. Where the newcomer's own holder holds the most, the same holds within it; a newcomer
// whose own connection holds the most, or one fewer than the heaviest, is refused, its
// connection kept, unless its own holder holds nothing.
// Only a connection that takes more than its share (resets, answers held back, openings far
// beyond its rate) is closed, and where a bound shared by several is spent, the one using the
// most is closed rather than the one asking, so a thin flood never makes a workstation the one
// closed.
class StreamLedger {
  public:
    using Clock = std::chrono::steady_clock;

    StreamLedger(FrameLimits limits, TokenCheck tokens, Clock::time_point now,
                 TokenForm token_form = {});

    const FrameLimits& limits() const { return limits_; }
    TokenCache& tokens() { return tokens_; }

    // A connection from `address` (its text) and `net64` (its /64; empty for IPv4) joins.
    std::shared_ptr<Seat> seat(const std::string& address, const std::string& net64,
                               Clock::time_point now);
    // The connection is gone: the ledger forgets it (its streams are given back by finish()).
    void leave(Seat& seat);
    // The allowance of the workstation `subject`.
    std::shared_ptr<Allowance> workstation(const std::string& subject, Clock::time_point now);

    // A new stream without a token on `seat` asks for an opening: true when it took one; false
    // when it waits for let_through(); the reason when the connection is to be closed for it.
    // `own_rate`: it comes from a standing address (a workstation restarting signs in on its new
    // channel), and opens at its address's rate only, never waiting for the openings of its /64
    // or the listener that strangers elsewhere spend, nor costing its /64 a turn.
    std::expected<bool, std::string_view> take_opening(Seat& seat, Clock::time_point now,
                                                       bool own_rate = false);
    // The waiting connections that now have their opening, each given one, by turns
    // (app::TurnOrder): the /64 given an opening least lately first, within it the address, and
    // within the address the connection, one never given one before all and among those the one
    // whose stream has waited longest (a settled and light connection up to `settled_head_start`
    // ahead); so a newcomer is not behind a flood that asks again as soon as it is served, nor a
    // workstation's new channel behind a local program's hundred: their owners. Standing
    // addresses' first, each at its own rate, their connections by turns of their own alike.
    std::vector<std::uint64_t> let_through(Clock::time_point now);
    // Whether a token not cached yet, sent on `seat`, may be checked at once: the checks of its
    // address, its /64 and the listener are bounded, so made-up tokens cost little, and the
    // listener's last ones go first to an address whose checks have not been failing, then to
    // one that had none lately; past them a token is checked once its stream has an opening
    // without a token.
    bool may_check_token(Seat& seat, Clock::time_point now);
    // A token checked at once for `seat` was accepted: the check is given back to its address, its
    // /64 and the listener, as only tokens that turn out to be nobody's are charged. So the
    // workstations behind one router, each with a new token, are not held to one address's checks.
    void check_accepted(Seat& seat, Clock::time_point now);
    // A token sent on `seat` turned out to be nobody's: its address's and its /64's checks fail.
    void check_refused(Seat& seat, Clock::time_point now);
    // Whether a connection waits for an opening.
    bool waiting() const { return !strangers_line_.seats.empty() || !standing_line_.seats.empty(); }
    // The connection no longer waits (its stream was refused, or it went).
    void stop_waiting(Seat& seat);

    // A stream opens on `seat`, having come with `came_with`'s token (none: null); past a bound
    // another holder gives way as above. Who holds it, or the reason it must be refused.
    std::expected<Allowance*, std::string_view> count_in(Seat& seat, Allowance* came_with,
                                                         Clock::time_point now);
    // Who holds a stream of `seat` that came with `came_with`'s token now, and was held by
    // `held_by` so far: counted against the one now from now on.
    Allowance* recount(Seat& seat, Allowance* came_with, Allowance* held_by, Clock::time_point now);
    // A stream of `seat` held by `holder` (null: its address) is finished.
    void finish(Seat& seat, Allowance* holder);
    // A DATA frame of `bytes` comes on a stream of `seat` without a token whose request the server
    // has not answered: past the bytes of such requests of its address, its /64 or the listener,
    // the holder with the most, where it and `seat`'s differ, gives up its stream holding bytes,
    // until they are within the bound; `seat`'s own where its holder holds the most, the stream
    // the frame is on among them. A holder holding nothing is served.
    void make_room_for_request_bytes(Seat& seat, int bytes, Clock::time_point now);
    // The bytes of `seat`'s requests without a token the server has not answered changed by
    // `change`.
    void count_request_bytes(Seat& seat, int change);
    // The bytes of requests without a token the server has not answered, of the connections in
    // the ledger.
    int request_bytes() const { return request_bytes_.of({}); }
    // A reset, of either side or the gate's own refusal, on `seat` under `workstation`; the reason
    // when the connection is to be closed for it. Past its workstation's allowance the connection
    // is closed. Without a token, the allowances of its address and of the listener are one tally
    // (/64, address, connection; an address weighed with what its connections gone reset too, so
    // a flood that reconnects is still the heaviest): past either, the party holding the most
    // resets lately, where it and the asker's differ and at least two more, has its connection
    // holding the most closed, and the asker where its own holds the most; but never, at its
    // address's end, one that reset no more than a burst of cancelled calls lately, at a light
    // user's rate (FrameLimits::cancels_at_once), nor the asker at either. A cancelled call is a
    // client's right, and never costs it its connection for what another connection of its
    // address reset.
    std::optional<std::string_view> reset(Seat& seat, Allowance* workstation,
                                          Clock::time_point now);
    // The answers `seat` holds back changed by `change`; the reason when it is to be closed for
    // them.
    std::optional<std::string_view> blocked(Seat& seat, int change);

    // A frame of `seat` that opens nothing costs `units`: `reason` when that is past the
    // connection's own allowance; past its payer's, its /64's or the listener's, the connection
    // of that payer that sent the most into that payer's debt is closed, if that was more than a
    // client spends connecting, and the reason when that is this one.
    std::optional<std::string_view> control(Seat& seat, double units, std::string_view reason,
                                            Clock::time_point now);
    // A stream opened on `seat`, or a frame of data sent to it: its frames that open nothing may
    // cost `units` more.
    void control_credit(Seat& seat, int units, Clock::time_point now);
    // A header block of `bytes` from `seat` is paid for by its payer (its workstation, else its
    // address), its /64 and the listener.
    void pay_header_bytes(Seat& seat, std::size_t bytes, Clock::time_point now);
    // How long `seat` waits before it reads again; zero: it reads on. While a payer is in debt,
    // a connection that sent it more than half as much as any other of its connections since it
    // last had half its burst left waits until the debt is paid back, and the others go on;
    // past twice its burst, all wait.
    Clock::duration header_wait(const Seat& seat, Clock::time_point now);

    // The connections cut off, or that gave way, since the last call (their owners): each one's
    // seat or check says so, and the caller closes it or passes on its resets.
    std::vector<std::uint64_t> take_cut_off();
    // Forgets the allowances that no connection or stream holds and that are whole again.
    void forget_idle(Clock::time_point now);
    // Streams open without a token.
    int open_free() const { return listener_.open; }
    // The allowances of addresses, /64s and workstations it keeps.
    std::size_t allowances() const {
        return addresses_.size() + net64s_.size() + workstations_.size();
    }

  private:
    std::shared_ptr<Allowance> allowance(
        std::unordered_map<std::string, std::shared_ptr<Allowance>>& of, const std::string& key,
        int streams, std::optional<Allowance::Rate> opens, std::optional<Allowance::Rate> resets,
        Clock::time_point now);
    // The same, for a holder that pays for the header blocks it sends.
    std::shared_ptr<Allowance> paying_allowance(
        std::unordered_map<std::string, std::shared_ptr<Allowance>>& of, const std::string& key,
        int streams, std::optional<Allowance::Rate> opens, std::optional<Allowance::Rate> resets,
        Clock::time_point now);
    // Whether `seat` has an opening left of its /64 and the listener (a standing address's are its
    // own), and of its address too.
    bool wider_opening_left(const Seat& seat, Clock::time_point now) const;
    // Whether `seat`'s next stream without a token is among its new channel's first.
    bool new_channel(const Seat& seat) const;
    bool opening_left(const Seat& seat, Clock::time_point now) const;
    // Takes the openings `seat` has left: of its /64 and the listener, or of its address too.
    void take_wider_opening(Seat& seat, Clock::time_point now);
    void take_opening_of(Seat& seat, Clock::time_point now);
    // Marks `seat` to be closed by its holder, and forgets it.
    void cut(Seat& seat, std::string_view reason);
    // Counts `seat`'s streams held by `holder` (null: its address) by `change`, in the shares
    // while it is in the ledger.
    void count(Seat& seat, Allowance* holder, int change);
    // Where `seat`'s streams are counted in the shares: without a token, its /64 (or its IPv4
    // address), its address, itself; under a workstation, the workstation, itself.
    static std::array<std::uintptr_t, 3> stranger_path(const Seat& seat);
    static std::array<std::uintptr_t, 2> workstation_path(const Seat& seat,
                                                          const Allowance& workstation);
    // Where `seat`'s resets are counted in their tally: its /64 (or its IPv4 address), its
    // address, itself; a standing address's with its /64's, as the listener's resets are shared
    // by all.
    static std::array<std::uintptr_t, 3> reset_path(const Seat& seat);
    // Whether `seat` reset no more lately, at a light user's rate, than a burst of cancelled
    // calls: never the one to give way for resets.
    bool cancelled_a_few(const Seat& seat, Clock::time_point now) const;
    struct Reasons {
        std::string_view giver;
        std::string_view own;
    };
    // Past the reset allowance of the party `path[0..within)` of `seat`'s reset path (its address,
    // or the listener for 0), the one holding the most gives way: another connection is closed
    // for `reasons.giver`, or `reasons.own` when it is `seat`'s own.
    std::optional<std::string_view> give_way_for_resets(Seat& seat, std::size_t within,
                                                        Reasons reasons, Clock::time_point now);
    // Weighs `seat`'s resets lately in their tally as of `now`, none once it left, and its
    // address's besides them; whether that changed what either holds there.
    bool weigh_resets(Seat& seat, Clock::time_point now);
    // Past the bound of the holder `full` (a workstation, an address, a /64 or the listener), which
    // `seat` asks of: the holder within it that holds the most streams, where that is more than
    // the asker's own, gives one up; whether one did.
    bool give_way(Seat& seat, const Allowance* full, Allowance* workstation, Clock::time_point now);
    // `giver` gives up a stream to a newcomer of `workstation` (none: a stranger); whether it did.
    bool cut_off(Seat& giver, Allowance* workstation, Clock::time_point now);
    // Until when the workstation's token on the connection stands; none where it carries none.
    static std::optional<Clock::time_point> token_until(const Seat& seat,
                                                        const Allowance& workstation);
    // Whether `seat` carries a newer token of the workstation than `than` does.
    static bool newer_token(const Seat& seat, const Seat& than, const Allowance& workstation);
    // Of the connections holding streams of the workstation with an older token than the
    // asker's, the one holding the most; none where there is none.
    Seat* heaviest_with_older_token(const Seat& asker, const Allowance& workstation);
    // Who pays for `seat`'s header blocks, by level: its workstation or address, its /64 (none for
    // IPv4), the listener; and who pays for its frames that open nothing.
    std::array<Allowance*, 3> header_payers(const Seat& seat);
    std::array<Allowance*, 3> control_payers(const Seat& seat);

    FrameLimits limits_;
    TokenCache tokens_;
    TokenBucket checks_;
    // The listener's streams without a token.
    Allowance listener_;
    int blocked_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Allowance>> addresses_;
    std::unordered_map<std::string, std::shared_ptr<Allowance>> net64s_;
    std::unordered_map<std::string, std::shared_ptr<Allowance>> workstations_;
    std::vector<Seat*> seats_;
    // The streams of the seats in the ledger: without a token, by /64, address and seat; and by
    // workstation and seat.
    app::FairShare<std::uintptr_t> strangers_{3};
    app::FairShare<std::uintptr_t> workstation_shares_{2};
    // The bytes of requests without a token the server has not answered, by /64, address and seat.
    app::FairShare<std::uintptr_t> request_bytes_{3};
    // Resets lately, by /64, address and seat (reset_path), each as its own allowance's bucket
    // has drawn them when it last reset: one not weighed since only holds less now.
    app::FairShare<std::uintptr_t> resets_{3};
    static constexpr std::size_t kTurnsRemembered = 4096;
    // Seats whose stream waits for an opening, in the order they began to wait, and their turns
    // (a seat is known by its address in memory while it waits), the last `levels` keys of their
    // turn paths.
    struct Line {
        explicit Line(std::size_t levels) : levels(levels), turns(levels, kTurnsRemembered) {}
        std::span<const std::string> path_of(const Seat& seat) const {
            return std::span(seat.turn_path).last(levels);
        }

        std::size_t levels;
        app::TurnOrder turns;
        std::vector<Seat*> seats;
        // The last let_through() let none of it through, so it is not weighed again before
        // `quiet_until` unless its number changed from `waiting_when_quiet`: openings come back
        // at a few hundred a second.
        Clock::time_point quiet_until{};
        std::size_t waiting_when_quiet = 0;
    };
    // Lets through the seats of `line` whose turn comes, while `more` holds, each that its rates
    // leave an opening to; those held back keep their places.
    template <typename More>
    void take_turns(Line& line, More more, Clock::time_point now,
                    std::vector<std::uint64_t>& through);
    // Strangers' openings go by turns of /64, address and connection. A standing address's are
    // its own: its waiting connections take them by turns of their own, the connection served
    // least lately first, and take no turn among strangers'; so a program at the address
    // reopening streams at once on a hundred connections is not ahead of a workstation's new
    // channel, nor of its neighbours'.
    Line strangers_line_{3};
    Line standing_line_{2};
    std::uint64_t seats_made_ = 0;
    // The last number given to a payer's episode of debt (Allowance::header_episode).
    std::uint64_t episodes_ = 0;
    static constexpr std::chrono::milliseconds kQuietAfterNone{1};
    std::vector<std::uint64_t> cut_off_;
};

}  // namespace velmarin::server

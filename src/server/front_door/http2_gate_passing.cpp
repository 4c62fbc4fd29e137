#include "server/front_door/http2_gate_connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "server/front_door/memory_return.hpp"

// A connection handed over: its bytes checked and passed both ways, and its reading paused and
// resumed as the frame check says.
namespace velmarin::server {

using namespace gate_detail;

namespace {

// What one turn of a connection moves at most each way: a few records of TLS, so every other
// connection's turn comes within a few milliseconds even while one client sends without pause.
// Of the client's bytes, it is also what all of one payer's connections are read in a round.
constexpr std::size_t kTurnBytes = 64 * 1024;

// The time of one passing turn, for the connection's payer: its workstation, else its address.
class TimedTurn {
  public:
    TimedTurn(app::PartyTime* time, const Allowance& payer, const SocketAddress& peer)
        : time_(time) {
        if (time_ != nullptr) {
            party_ = payer.subject.empty() ? peer.address_key() : payer.subject;
            began_ = std::chrono::steady_clock::now();
        }
    }
    ~TimedTurn() {
        if (time_ != nullptr) {
            time_->add(party_, std::chrono::steady_clock::now() - began_);
        }
    }
    TimedTurn(const TimedTurn&) = delete;
    TimedTurn& operator=(const TimedTurn&) = delete;

  private:
    app::PartyTime* time_;
    std::string party_;
    std::chrono::steady_clock::time_point began_;
};

}  // namespace

void Http2Gate::passing_turn(Connection& c) {
    const TimedTurn timed(party_time_.get(), c.seat->header_payer(), c.peer);
    char buffer[16 * 1024];

    // The client's bytes, checked, towards the transport; none while a new stream waits for its
    // client's token, but those read ahead for a token that makes it a workstation's. A payer's
    // connections share one turn's worth a round: a party sending on several at once takes one
    // turn in the round beside another party's call, never one for each of its connections, and
    // passes the transport no more a round than on one connection. One whose payer's share was
    // spent before its turn goes first in the next round, so each of them has it in turn.
    auto& party_read = read_in_round_[&c.seat->header_payer()];
    const bool put_off = party_read >= kTurnBytes;
    while (c.reads_client() && c.inbound.size() < kBuffered && party_read < kTurnBytes) {
        const auto room =
            std::min({sizeof buffer, kBuffered - c.inbound.size(), kTurnBytes - party_read});
        const auto got = c.client->read(buffer, room);
        if (!got) {
            close(c);
            return;
        }
        if (*got == 0) {
            break;
        }
        party_read += *got;
        std::string_view bytes(buffer, *got);
        std::string kept;
        if (c.settings_ack) {
            c.settings_ack->pass(bytes, kept);
            bytes = kept;
            if (!c.settings_ack->owed()) {
                c.settings_ack.reset();
            }
        }
        if (!bytes.empty() && !take_from_client(c, bytes)) {
            return;
        }
    }
    note_streams(c);
    if (c.transport_done || c.transport_reads_no_more) {
        c.inbound.clear();  // nobody left to take it
    } else if (!c.inbound.empty()) {
        const auto sent = ::send(c.inner, c.inbound.data(), c.inbound.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            c.inbound.erase(0, std::size_t(sent));
        } else if (sent < 0 && !would_block(errno)) {
            // A transport that stops reading at a stop still sends what its calls answer:
            // the connection lasts until it has closed its end.
            c.transport_reads_no_more = true;
            c.inbound.clear();
        }
    }

    // The transport's bytes towards the client.
    std::size_t given = 0;
    while (!c.transport_done && c.outbound.size() < kBuffered && given < kTurnBytes) {
        const auto got = ::recv(c.inner, buffer, sizeof buffer, 0);
        if (got < 0 && would_block(errno)) {
            break;
        }
        if (got <= 0) {
            c.transport_done = true;
            break;
        }
        if (const auto fault = c.check.from_server(std::string_view(buffer, std::size_t(got)),
                                                   Clock::now(), c.outbound)) {
            end_for(c, *fault);
            return;
        }
        given += std::size_t(got);
    }
    c.check.to_client(c.outbound);
    note_streams(c);
    if (!write_to_client(c)) {
        close(c);
        return;
    }

    if (c.transport_done) {
        if (c.outbound.empty()) {
            begin_ending(c);
            return;
        }
        // Its hang-up would wake the loop again and again while the client is slow to read the
        // rest.
        if (c.inner >= 0) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
            release_transport(c);
        }
    }
    if (put_off && c.reads_client() && c.inbound.size() < kBuffered) {
        if (!c.deferred) {
            c.deferred = true;
            deferred_.push_back(c.id);
        }
    } else if (c.inbound.size() < kBuffered && c.reads_client() && c.client->holds_input()) {
        queue(c);
    }
    give_back_room(c.inbound);
    give_back_room(c.outbound);
    watch(c);
}

bool Http2Gate::write_to_client(Connection& c) {
    bool moved = false;
    while (!c.outbound.empty()) {
        const auto sent = c.client->write(c.outbound.data(), c.outbound.size());
        if (!sent) {
            return false;
        }
        if (*sent == 0) {
            break;
        }
        c.outbound.erase(0, *sent);
        moved = true;
    }
    if (c.outbound.empty()) {
        c.output_blocked_since.reset();
    } else if (moved || !c.output_blocked_since) {
        c.output_blocked_since = Clock::now();
    }
    return true;
}

bool Http2Gate::take_from_client(Connection& c, std::string_view bytes) {
    std::size_t checked = 0;
    const auto fault = c.check.from_client(bytes, Clock::now(), c.inbound, &checked);
    if (fault) {
        end_for(c, *fault);
        return false;
    }
    c.unchecked.append(bytes.substr(checked));
    if (c.check.look_ahead(c.unchecked, Clock::now())) {
        // The waiting stream is a workstation's: it opens on its terms, and reading goes on.
        return go_on(c, c.check.paced() ? std::nullopt : c.check.resume(Clock::now(), c.inbound));
    }
    after_check(c);
    return true;
}

bool Http2Gate::go_on(Connection& c, std::optional<std::string_view> fault) {
    if (fault) {
        end_for(c, *fault);
        return false;
    }
    // The client's bytes read while a stream waited, now that it no longer does.
    if (c.check.reads() && !c.unchecked.empty() &&
        !take_from_client(c, std::exchange(c.unchecked, {}))) {
        return false;
    }
    after_check(c);
    queue(c);
    return true;
}

void Http2Gate::after_check(Connection& c) {
    note_due(c);
    c.check.to_client(c.outbound);
    if (const auto refusal = c.check.take_refusal()) {
        note_refused(*refusal);
    }
    // What the transport held for a request reset for its bytes is freed as the transport ends
    // its call: handed back once the gates have been quiet a while, as for a closed connection.
    if (c.check.take_shed()) {
        MemoryReturn::note_shed(Clock::now());
    }
}

void Http2Gate::let_through(Clock::time_point now) {
    for (const auto owner : streams_->let_through(now)) {
        if (auto* c = find(owner)) {
            go_on(*c, c->check.resume(now, c->inbound));
        }
    }
}

void Http2Gate::note_streams(Connection& c) {
    note_finished(c, Clock::now());
    const bool open = c.check.open_streams() > 0;
    // A call opened and finished within one turn still made the connection a used one.
    if (!c.in_use && (open || (!c.ever_used && c.check.stream_opened()))) {
        c.in_use = c.ever_used = true;
        roster_.streams_opened(c.id, Clock::now());
    }
    if (c.carried_token != c.check.carried_token()) {
        c.carried_token = !c.carried_token;
        roster_.carries_token(c.id, c.carried_token);
    }
    if (c.in_use && !open) {
        c.in_use = false;
        roster_.streams_closed(c.id, Clock::now());
    }
}

void Http2Gate::note_due(const Connection& c) {
    std::optional<Clock::time_point> at;
    if (!c.dead) {
        at = c.check.paused_until();
        // One ending has said all it will.
        if (const auto answer = c.check.next_answer();
            answer && c.stage != Stage::Ending && (!at || *answer < *at)) {
            at = answer;
        }
    }
    due_.set(c.id, at);
}

void Http2Gate::serve_due(Clock::time_point now) {
    for (const auto id : due_.take_due(now)) {
        auto* c = find(id);
        if (c == nullptr || c->dead) {
            continue;
        }
        std::optional<std::string_view> fault;
        bool went_on = false;
        if (c->check.paused_until() && c->check.resume_reading(now)) {
            fault = c->check.paced() ? c->check.resume(now, c->inbound) : std::nullopt;
            went_on = true;
        }
        if (const auto answer = c->check.next_answer();
            !fault && c->stage != Stage::Ending && answer && *answer <= now) {
            c->check.send_due_answers(now);
            went_on = true;
        }
        // Due again by after_check() while it holds more.
        if (went_on) {
            go_on(*c, fault);
        } else {
            note_due(*c);
        }
    }
}

std::optional<int> Http2Gate::due_timeout(Clock::time_point now) const {
    const auto next = due_.next();
    if (!next) {
        return std::nullopt;
    }
    return int(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

}  // namespace velmarin::server

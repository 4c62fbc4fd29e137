#include "server/front_door/http2_gate_connection.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "domain/log.hpp"
#include "server/front_door/memory_return.hpp"

// A connection's end: closed for a reason with a GOAWAY, or displaced by a newcomer, its last
// bytes drained to its client until a deadline; and the warnings of what was closed or refused.
namespace velmarin::server {

using namespace gate_detail;

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

constexpr std::chrono::minutes kWarningEvery{1};

}  // namespace

void Http2Gate::begin_ending(Connection& c) {
    c.stage = Stage::Ending;
    ++ending_;
    --unflushed_;
    if (c.inner >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
        release_transport(c);
    }
    c.inbound.clear();
    endings_.push_back({.id = c.id, .at = Clock::now() + settings_.times.ending});
    // Past the bound (as many as may linger once ended), the one ending longest goes now: what
    // came since its last turn dropped, so only what its client sends after that can reset it.
    while (ending_ > lingering_.at_once() && endings_.front().id != c.id) {
        auto* longest = find(endings_.front().id);
        endings_.pop_front();
        if (longest != nullptr && longest->stage == Stage::Ending) {
            longest->client->client_ended();
            close(*longest);
        }
    }
    ending_turn(c);
}

void Http2Gate::ending_turn(Connection& c) {
    if (!write_to_client(c)) {
        close(c);
        return;
    }
    // What the client still sends is dropped all along, also while its last bytes wait to go out:
    // a client that writes before it reads would otherwise stay blocked on a socket nobody reads,
    // never come to its GOAWAY, and be reset at the deadline, GOAWAY and all. Over TLS a write
    // that waits for the client's bytes reads them itself.
    const bool client_done = !c.client->wants_readable() && c.client->client_ended();
    if (c.outbound.empty() && c.client->end_output()) {
        if (client_done) {
            close(c);
        } else {
            linger(c);
        }
        return;
    }
    watch(c);
}

void Http2Gate::linger(Connection& c) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.client->fd(), nullptr);
    lingering_.add(std::move(c.client), c.peer, Clock::now());
    close(c);
}

void Http2Gate::end_for(Connection& c, std::optional<std::string_view> reason) {
    if (c.dead) {
        return;
    }
    if (reason) {
        c.ended_for_reason = true;
        note_cut_off(*reason);
        flooded_.flooded(c.peer, Clock::now());
        standing_.fault(c.party, c.peer.address_key(), Clock::now());
    }
    if (c.stage != Stage::Passing) {
        close(c);
        return;
    }
    c.check.farewell(reason, c.outbound);
    // Its streams and its place go at once; only its last bytes linger, until the ending deadline.
    c.open_at_close = c.check.open_streams();
    c.check.closed();
    roster_.leave(c.id);
    c.unchecked.clear();
    begin_ending(c);
}

void Http2Gate::displace(Connection& c) {
    // Once the transport has spoken, its client is told that no more streams go on this
    // connection, so it makes a new one rather than see it fail. The GOAWAY names the last stream
    // passed on to the transport, so its client starts again, at once, only the calls the server
    // never began. The socket gets what it takes now, and the connection lingers only if that
    // was all: a burst of newcomers must not leave as many connections ending as it displaces.
    if (c.stage == Stage::Passing) {
        c.check.farewell(std::nullopt, c.outbound);
        if (write_to_client(c) && c.outbound.empty() && c.client->end_output()) {
            // It lingers as any connection ended does, among a bounded number of them.
            linger(c);
            return;
        }
    }
    close(c);
}

void Http2Gate::close(Connection& c) {
    if (c.dead) {
        return;
    }
    c.dead = true;
    c.open_at_close = std::max(c.open_at_close, c.check.open_streams());
    c.check.closed();
    roster_.leave(c.id);
    if (c.stage == Stage::Passing) {
        --unflushed_;
    }
    if (c.stage == Stage::Ending) {
        --ending_;
    }
    if (c.client) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.client->fd(), nullptr);
    } else if (c.stage == Stage::Handshake) {
        handshakes_->drop(c.id);
    }
    if (c.inner >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
    }
    closed_.push_back(c.id);
}

void Http2Gate::expire(std::deque<Deadline>& deadlines, Clock::time_point now, Stage stage) {
    while (!deadlines.empty() && deadlines.front().at <= now) {
        auto* connection = find(deadlines.front().id);
        deadlines.pop_front();
        if (connection != nullptr && connection->stage == stage) {
            // What came since the last turn, dropped: a client that has stopped sending is not
            // reset by the close.
            connection->client->client_ended();
            close(*connection);
        }
    }
}

void Http2Gate::end_unread(Clock::time_point now) {
    for (auto& [id, connection] : connections_) {
        // The socket tells it is writable again only once much of its buffer is free: a client
        // taking what is queued there, a little at a time, is reading all the same.
        int unsent = 0;
        if (!connection->dead && connection->output_blocked_since &&
            ::ioctl(connection->client->fd(), SIOCOUTQ, &unsent) == 0 &&
            unsent < std::exchange(connection->unsent, unsent)) {
            connection->output_blocked_since = now;
        }
        if (!connection->dead && connection->output_blocked_since &&
            now - *connection->output_blocked_since >= settings_.frames.stall_limit) {
            end_for(*connection, "answers held back by a client that reads none of them");
        }
    }
}

void Http2Gate::note_refused(std::string_view reason) {
    ++refused_;
    const auto now = Clock::now();
    if (last_refusal_warning_ != Clock::time_point{} &&
        now - last_refusal_warning_ < kWarningEvery) {
        return;
    }
    log::warn(kTarget, "a client's stream was refused",
              {{"reason", std::string(reason)}, {"streams_refused", std::to_string(refused_)}});
    refused_ = 0;
    last_refusal_warning_ = now;
}

void Http2Gate::note_waiting_closed(std::string_view why) {
    ++waiting_closed_;
    const auto now = Clock::now();
    if (last_waiting_warning_ != Clock::time_point{} &&
        now - last_waiting_warning_ < kWarningEvery) {
        return;
    }
    log::warn(
        kTarget, "a client's connection waiting its turn was closed",
        {{"reason", std::string(why)}, {"connections_closed", std::to_string(waiting_closed_)}});
    waiting_closed_ = 0;
    last_waiting_warning_ = now;
}

void Http2Gate::note_cut_off(std::string_view reason) {
    ++cut_off_;
    const auto now = Clock::now();
    MemoryReturn::note_shed(now);
    if (last_warning_ != Clock::time_point{} && now - last_warning_ < kWarningEvery) {
        return;
    }
    log::warn(kTarget, "a client's connection was closed for flooding the server",
              {{"reason", std::string(reason)}, {"connections_closed", std::to_string(cut_off_)}});
    cut_off_ = 0;
    last_warning_ = now;
}

}  // namespace velmarin::server

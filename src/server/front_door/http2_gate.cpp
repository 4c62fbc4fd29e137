#include "server/front_door/http2_gate.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "domain/log.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server/front_door/http2_gate_connection.hpp"
#include "server/front_door/wake_poll.hpp"

// The gate's thread: its loop of rounds, each connection's turn in them, and what its sockets
// are watched for.
namespace velmarin::server {

using namespace gate_detail;

namespace {

// Connections accepted and not yet looked at, at most: past them the listener leaves the rest in
// the system's queue for a moment.
constexpr std::size_t kMostWaiting = 256;

// Descriptors for a socket pair are tried again this often while the process has none free.
constexpr int kAwaitingRetryMs = 100;

// A connection whose stream waits for its client's token is looked at this often: a client's
// tokens come back every 50 ms.
constexpr int kWaitingRetryMs = 20;

constexpr std::uint64_t kWakeId = 0;
// The connections whose end has gone out (LingeringCloses), under a key no connection has: theirs
// are their ids, from 1, shifted left.
constexpr std::uint64_t kLingeringId = 1;

// Calls that closed connections may leave queued in the transport before new connections wait:
// some 14 KB each, so a few MB; a client whose address left none goes on until twice as many.
constexpr std::size_t kLeftoverCalls = 256;

// The listener's rate of new connections is the line's: at most what the listener lets in.
FloodedClients::Limits line_rates(const GateSettings& settings) {
    auto rates = settings.rates;
    rates.listener_per_second =
        std::min(rates.listener_per_second, settings.connections.per_second);
    return rates;
}

// The line holds what connection_shares() counts in the process's descriptors, and is served at
// the rate the listener lets connections in.
ConnectionTurns::Limits waiting_limits(const GateSettings& settings) {
    auto limits = settings.turns;
    limits.in_all = std::min(limits.in_all, std::max(1, settings.connections.waiting));
    limits.per_second = line_rates(settings).listener_per_second;
    return limits;
}

// Tokens waiting connections carry that the gate checks at once, and each second more.
constexpr int kDoorCheckBurst = 20;
constexpr int kDoorChecksPerSecond = 10;

// Connections lingering once their end has gone out hold a descriptor each, as those waiting do:
// as many as may end at once, and an eighth of the listener's connections at most.
LingeringCloses::Limits lingering_limits(const GateSettings& settings) {
    return {.longest = settings.times.ending,
            .at_once = std::min(settings.times.endings_at_once,
                                std::size_t(std::max(1, settings.connections.in_all / 8)))};
}

}  // namespace

Http2Gate::Http2Gate(Transport transport, std::shared_ptr<ssl_ctx_st> tls, GateSettings settings)
    : transport_(std::move(transport)),
      tls_(std::move(tls)),
      settings_(settings),
      arrivals_(kMostWaiting),
      roster_(settings.connections.in_all, {.handshake = settings.times.handshake,
                                            .unused = settings.times.unused,
                                            .progress = settings.times.progress}),
      leftovers_(kLeftoverCalls),
      flooded_(line_rates(settings)),
      turns_(
          waiting_limits(settings),
          [this](const std::string& address) { return roster_.strangers_weight(address); },
          [this](ConnectionTurns::Waiting closed, std::string_view why) {
              linger_waiting(closed.fd, closed.peer, closed.spoke, why);
          },
          [this](const std::string& network) { return roster_.network_strangers_weight(network); }),
      standing_(settings.standing),
      door_checks_(kDoorCheckBurst, kDoorChecksPerSecond, Clock::now()),
      lingering_(lingering_limits(settings)),
      streams_(std::make_shared<StreamLedger>(settings.frames, settings.tokens, Clock::now(),
                                              settings.token_form)) {
    // An address waiting for its turns is weighed with what its strangers hold past the line.
    roster_.on_strangers_weight([this](const std::string& address) { turns_.reweigh(address); });
    // First, so that nothing of the gate's is left open when it cannot start; it wakes the gate
    // only once handed a handshake.
    if (tls_) {
        handshakes_ = std::make_unique<Handshakes>([this] { wake(); });
    }
    const auto poll = open_wake_poll(kWakeId, "the HTTP/2 gate");
    epoll_fd_ = poll.epoll_fd;
    wake_fd_ = poll.wake_fd;
#ifdef VELMARIN_TEST_HOOKS
    // Who the gate's thread works for, read by the fleet's benchmarks.
    if (std::getenv("VELMARIN_TEST_TIME_BY_PARTY") != nullptr) {
        party_time_ = std::make_unique<app::PartyTime>();
    }
#endif
    epoll_event lingering{.events = EPOLLIN, .data = {.u64 = kLingeringId}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, lingering_.fd(), &lingering);
    thread_ = std::thread([this] { run(); });
}

Http2Gate::~Http2Gate() {
    stopping_ = true;
    wake();
    thread_.join();
    if (party_time_) {
        domain::log::info("velmarin_server", "the gate's thread's time by party",
                          {{"time", party_time_->summary(5)}});
    }
    // The worker wakes the gate until it stops, and closes what it holds.
    handshakes_.reset();
    connections_.clear();
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

bool Http2Gate::take(int fd, const SocketAddress& peer) {
    const bool more = arrivals_.add(fd, peer);
    wake();
    return more;
}

void Http2Gate::wake() {
    wake_poll(wake_fd_);
}

void Http2Gate::refuse_new() {
    refusing_ = true;
}

void Http2Gate::wait_flushed() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (unflushed_seen_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Http2Gate::run() {
    // Named, so that its share of the processor can be read apart from gRPC's threads.
    pthread_setname_np(pthread_self(), "h2-gate");
    block_broken_pipes();
    std::array<epoll_event, 256> events{};
    next_tick_ = Clock::now() + kTickEvery;
    while (!stopping_) {
        int timeout =
            int(std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - Clock::now()).count());
        if (!awaiting_.empty()) {
            timeout = std::min(
                timeout, leftovers_.empty() ? kAwaitingRetryMs : int(kLeftoversLookEvery.count()));
        }
        if (streams_->waiting()) {
            timeout = std::min(timeout, kWaitingRetryMs);
        }
        if (const auto due = due_timeout(Clock::now())) {
            timeout = std::min(timeout, *due);
        }
        if (!turns_.empty()) {
            timeout = std::min(timeout, kWaitingRetryMs);
        }
        if (!ready_.empty() || !deferred_.empty() || !arrivals_.empty()) {
            timeout = 0;
        }
        const int ready =
            ::epoll_wait(epoll_fd_, events.data(), int(events.size()), std::max(timeout, 0));
        ++round_;
        read_in_round_.clear();
        serve_deferred();
        for (int i = 0; i < ready; ++i) {
            const auto& event = events[std::size_t(i)];
            if (event.data.u64 == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            if (event.data.u64 == kLingeringId) {
                lingering_.serve();
                continue;
            }
            auto* connection = find(event.data.u64 >> 1);
            if (connection == nullptr) {
                read_waiting(event.data.u64 >> 1, event.events, Clock::now());
                continue;
            }
            if (connection->stage == Stage::Awaiting) {
                // Only its end is watched meanwhile: a client gone frees its descriptor.
                if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    close(*connection);
                }
                continue;
            }
            serve(*connection);
        }
        take_handshakes();
        take_waiting();
        serve_ready();
        // Openings come back at a few hundred a second at most: the turns are given a few times
        // a tenth of a second, not at every event.
        if (const auto now = Clock::now(); !turns_.empty() && now >= next_turns_) {
            let_waiting_in(now);
            next_turns_ = now + std::chrono::milliseconds(kWaitingRetryMs);
        }
        retry_awaiting();
        serve_due(Clock::now());
        if (streams_->waiting()) {
            let_through(Clock::now());
        }
        // Only the connections the ledger cut off or made give way, and any that their turn
        // made give way in turn.
        for (auto ids = streams_->take_cut_off(); !ids.empty(); ids = streams_->take_cut_off()) {
            for (const auto id : ids) {
                if (auto* connection = find(id)) {
                    look_at(*connection, Clock::now());
                }
            }
        }
        if (const auto now = Clock::now(); now >= next_tick_) {
            tick(now);
            next_tick_ = now + kTickEvery;
        }
        for (const auto id : closed_) {
            if (const auto found = connections_.find(id); found != connections_.end()) {
                release_transport(*found->second);
            }
            connections_.erase(id);
            due_.set(id, std::nullopt);
        }
        closed_.clear();
        unflushed_seen_ = unflushed_;
    }
}

Http2Gate::Connection* Http2Gate::find(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->dead) {
        return nullptr;
    }
    return found->second.get();
}

void Http2Gate::serve(Connection& c) {
    if (c.dead || c.served_in == round_) {
        return;
    }
    c.served_in = round_;
    switch (c.stage) {
        case Stage::Handshake:  // with the handshake worker
        case Stage::Awaiting:
            break;
        case Stage::Passing:
            passing_turn(c);
            break;
        case Stage::Ending:
            ending_turn(c);
            break;
    }
}

void Http2Gate::serve_deferred() {
    std::vector<std::uint64_t> deferred;
    deferred.swap(deferred_);
    for (const auto id : deferred) {
        if (auto* connection = find(id)) {
            connection->deferred = false;
            serve(*connection);
        }
    }
}

void Http2Gate::serve_ready() {
    std::vector<std::uint64_t> ready;
    ready.swap(ready_);
    for (const auto id : ready) {
        auto* connection = find(id);
        if (connection == nullptr) {
            continue;
        }
        connection->queued = false;
        if (connection->served_in == round_) {
            // Its turn of this round is spent; it comes first in the next.
            queue(*connection);
            continue;
        }
        serve(*connection);
    }
}

void Http2Gate::queue(Connection& c) {
    if (!c.queued) {
        c.queued = true;
        ready_.push_back(c.id);
    }
}

void Http2Gate::watch(Connection& c) {
    std::uint32_t client = 0;
    std::uint32_t inner = 0;
    switch (c.stage) {
        case Stage::Awaiting:
            client = EPOLLRDHUP;
            break;
        case Stage::Handshake:  // its socket is the handshake worker's
            return;
        case Stage::Ending:
            if (!c.client->input_ended()) {
                client |= EPOLLIN;
            }
            if (c.client->wants_writable() || !c.outbound.empty()) {
                client |= EPOLLOUT;
            }
            break;
        case Stage::Passing:
            // A connection whose stream waits for a token is read no further meanwhile, but as
            // far as a later stream's token.
            if (c.reads_client() && (c.inbound.size() < kBuffered || c.client->wants_readable())) {
                client |= EPOLLIN;
            }
            if (!c.outbound.empty() || c.client->wants_writable()) {
                client |= EPOLLOUT;
            }
            if (!c.transport_done && c.outbound.size() < kBuffered) {
                inner |= EPOLLIN;
            }
            if (!c.inbound.empty()) {
                inner |= EPOLLOUT;
            }
            break;
    }
    auto update = [this](int fd, std::uint32_t& watched, std::uint32_t wanted, std::uint64_t key) {
        if (fd < 0 || watched == (wanted | 0x8000'0000u)) {
            return;
        }
        epoll_event event{.events = wanted, .data = {.u64 = key}};
        const int op = watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(epoll_fd_, op, fd, &event);
        watched = wanted | 0x8000'0000u;
    };
    update(c.client->fd(), c.watched_client, client, c.id << 1);
    update(c.inner, c.watched_inner, inner, (c.id << 1) | 1);
}

}  // namespace velmarin::server

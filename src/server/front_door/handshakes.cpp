/*
 * Runs TLS handshakes on a thread of their own, so that a slow or costly one does not hold up the
 * caller. begin() and drop() leave requests under the mutex and wake the thread; run() takes them,
 * steps the handshakes whose sockets are ready, and puts the results where finished() collects
 * them after wake_ is called. In each round every ready standing client is stepped, but one
 * stranger at most, chosen by strangers_. The mutex guards the lists exchanged with callers and
 * stopping_, while jobs_, ended_ and strangers_ are the thread's own once it runs.
 */
#include "server/front_door/handshakes.hpp"
#include "server/front_door/wake_poll.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace velmarin::server {

namespace {

// Shares the key space of the connections' ids, so no connection may have this id.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
// /64s and addresses whose last step is remembered once they have none waiting.
constexpr std::size_t kRememberedParties = 4096;
// The two kinds of strangers' steps, which take turns: one that begins a handshake, and one that
// goes on with a handshake whose client has answered the server.
constexpr std::string_view kBegins = "begins";
constexpr std::string_view kGoesOn = "goes on";

}  // namespace

Handshakes::Handshakes(std::function<void()> wake)
    : wake_(std::move(wake)), strangers_(3, kRememberedParties) {
    const auto poll = open_wake_poll(kWakeKey, "the TLS handshakes");
    epoll_fd_ = poll.epoll_fd;
    wake_fd_ = poll.wake_fd;
    // Started last, since run() uses both descriptors from its first round.
    thread_ = std::thread([this] { run(); });
}

Handshakes::~Handshakes() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread may be asleep in epoll_wait with no time limit, so it has to be woken to see
    // stopping_. The descriptors are closed after the join, when it no longer uses them.
    wake_poll(wake_fd_);
    thread_.join();
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

void Handshakes::begin(std::uint64_t id, std::unique_ptr<ClientEnd> client,
                       const SocketAddress& peer, bool standing) {
    Path path{std::string(kBegins), peer.network_key(), peer.address_key()};
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // One wake is enough for all that is asked before the thread looks: take_asked() empties
        // both lists under the same lock, so the next request finds them empty and wakes it again.
        first = begun_.empty() && dropped_.empty();
        begun_.push_back(
            {.id = id, .client = std::move(client), .path = std::move(path), .standing = standing});
        backlog_.fetch_add(1, std::memory_order_relaxed);
    }
    if (first) {
        wake_poll(wake_fd_);
    }
}

// A handshake that ended before the thread takes this request is still handed back, so the caller
// may find a dropped id in finished().
void Handshakes::drop(std::uint64_t id) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = begun_.empty() && dropped_.empty();
        dropped_.push_back(id);
    }
    if (first) {
        wake_poll(wake_fd_);
    }
}

std::vector<Handshakes::Finished> Handshakes::finished() {
    std::vector<Finished> taken;
    std::lock_guard lock(mutex_);
    // Takes the whole list: hand_back() calls wake_ only when it finds the list empty, so results
    // left behind would get no wake of their own.
    taken.swap(finished_);
    return taken;
}

void Handshakes::run() {
    // Named, so that its share of the processor can be read apart from gRPC's threads.
    pthread_setname_np(pthread_self(), "tls-handshakes");
    block_broken_pipes();
    std::array<epoll_event, 256> events{};
    std::vector<std::uint64_t> standing;
    while (true) {
        // While strangers' steps wait, each round only looks for what came meanwhile.
        const int ready =
            ::epoll_wait(epoll_fd_, events.data(), int(events.size()), strangers_.empty() ? -1 : 0);
        standing.clear();
        for (int i = 0; i < ready; ++i) {
            const auto key = events[std::size_t(i)].data.u64;
            if (key == kWakeKey) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            // Each socket is watched for one event at a time, so it is in neither list twice.
            if (const auto job = jobs_.find(key); job == jobs_.end()) {
                continue;
            } else if (set_ready(job->second, true); job->second.standing) {
                standing.push_back(key);
            } else {
                stranger_ready(key, job->second);
            }
        }
        // Asked for after the events and before any step, so that a client dropped by now costs no
        // further step.
        if (!take_asked(standing)) {
            return;
        }
        for (const auto id : standing) {
            step(id);
        }
        // Theirs go back before a stranger's step.
        hand_back();
        // With 40 strangers ready, their steps take 40 rounds, and a standing client that turns up
        // meanwhile waits for one of them at most. A stranger that needs another step joins the
        // line again when its socket is reported ready.
        if (const auto id = strangers_.next()) {
            strangers_.serve(*id);
            step(*id);
        }
        hand_back();
    }
}

bool Handshakes::take_asked(std::vector<std::uint64_t>& standing_ready) {
    std::vector<Begun> begun;
    std::vector<std::uint64_t> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        begun.swap(begun_);
        dropped.swap(dropped_);
    }
    // A new connection's ClientHello has mostly come with it: its first step is tried at once.
    for (auto& [id, client, path, standing] : begun) {
        const auto& job = jobs_
                              .emplace(id, Job{.client = std::move(client),
                                               .path = std::move(path),
                                               .standing = standing})
                              .first->second;
        if (standing) {
            standing_ready.push_back(id);
        } else {
            stranger_ready(id, job);
        }
    }
    // Done after the new ones are entered, so that a client begun and dropped between two rounds
    // is found here. Its id may remain in standing_ready, where step() finds no job for it and
    // returns.
    for (const auto id : dropped) {
        if (const auto job = jobs_.find(id); job != jobs_.end()) {
            forget(job);
        }
    }
    return true;
}

void Handshakes::stranger_ready(std::uint64_t id, const Job& job) {
    // The path has the three levels strangers_ was made with: the kind of step, the network and
    // the address. The counter gives each request a higher number than the one before.
    strangers_.wait(job.path, id, ++steps_asked_);
}

void Handshakes::step(std::uint64_t id) {
    const auto job = jobs_.find(id);
    if (job == jobs_.end()) {
        return;
    }
    // Cleared before the outcome is known: backlog_ counts steps wanted and not yet taken, and a
    // client waiting on its socket wants none until run() sees its event.
    set_ready(job->second, false);
    auto& client = *job->second.client;
    switch (client.handshake()) {
        case ClientEnd::Handshake::Waits: {
            if (client.handshake_begun()) {
                job->second.path[0] = kGoesOn;
            }
            // One-shot: after one event the socket is silent until the next step arms it again.
            // Otherwise a stranger waiting in line would be reported in every round. Bytes that
            // came between the handshake call and this arming are still reported, as the watch is
            // level-triggered.
            epoll_event event{
                .events = (client.wants_writable() ? std::uint32_t(EPOLLOUT) : EPOLLIN) |
                          std::uint32_t(EPOLLONESHOT),
                .data = {.u64 = id}};
            ::epoll_ctl(epoll_fd_, job->second.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                        client.fd(), &event);
            job->second.registered = true;
            return;
        }
        case ClientEnd::Handshake::Failed:
            // A null client tells the caller that the handshake failed; the job's own client goes
            // with the job in forget().
            ended_.push_back({.id = id, .client = nullptr});
            forget(job);
            return;
        case ClientEnd::Handshake::Done:
            // The socket leaves this epoll set before the client is handed over, so that its later
            // traffic does not wake this thread.
            if (job->second.registered) {
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, client.fd(), nullptr);
            }
            ended_.push_back({.id = id, .client = std::move(job->second.client)});
            strangers_.leave(id);
            jobs_.erase(job);
            return;
    }
}

void Handshakes::set_ready(Job& job, bool ready) {
    // Only a change is counted, so marking a job ready twice adds one to backlog_, and clearing it
    // twice takes off one.
    if (job.ready != ready) {
        job.ready = ready;
        ready ? backlog_.fetch_add(1, std::memory_order_relaxed)
              : backlog_.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The job's iterator is no longer valid after this. The socket is unregistered before the erase,
// while the job still holds the client that gives its descriptor.
void Handshakes::forget(std::unordered_map<std::uint64_t, Job>::iterator job) {
    set_ready(job->second, false);
    strangers_.leave(job->first);
    if (job->second.registered) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, job->second.client->fd(), nullptr);
    }
    jobs_.erase(job);
}

void Handshakes::hand_back() {
    if (ended_.empty()) {
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = finished_.empty();
        std::move(ended_.begin(), ended_.end(), std::back_inserter(finished_));
    }
    ended_.clear();
    // Called with the mutex released, so wake_ may itself call finished() without a deadlock.
    if (first) {
        wake_();
    }
}

}  // namespace velmarin::server

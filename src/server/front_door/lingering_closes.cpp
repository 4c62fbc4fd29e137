#include "server/front_door/lingering_closes.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "server/front_door/frame_reader.hpp"

namespace velmarin::server {

namespace {

// Events taken in one call of serve(): a round of the owner's loop holds a bounded piece of this
// work, however many clients keep sending.
constexpr int kEventsAtOnce = 64;

}  // namespace

void say_why_closed(int fd, bool said_settings, std::string_view why) {
    std::string words;
    if (!said_settings) {
        // A server's first frame is its SETTINGS.
        words.append(std::string{0, 0, 0, char(h2::kSettings), 0, 0, 0, 0, 0});
    }
    const auto length = 8 + why.size();
    words.append({char(length >> 16), char(length >> 8), char(length), char(h2::kGoaway)});
    // No flags, on the connection; no stream begun, NO_ERROR.
    words.append(13, '\0');
    words.append(why);
    [[maybe_unused]] const auto sent =
        ::send(fd, words.data(), words.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

LingeringCloses::LingeringCloses(Limits limits) : limits_(limits) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        throw std::runtime_error(
            "the gate could not make a poll set for the connections it closes");
    }
}

LingeringCloses::~LingeringCloses() {
    lingering_.clear();
    ::close(epoll_fd_);
}

void LingeringCloses::add(std::unique_ptr<ClientEnd> client, const SocketAddress& peer,
                          Clock::time_point now) {
    Lingering lingering{
        .client = std::move(client), .network = peer.network_key(), .address = peer.address_key()};
    if (drain(lingering) == Drained::Ended) {
        return;
    }
    const auto id = next_id_++;
    const std::array path{lingering.network, lingering.address, std::to_string(id)};
    // Past the bound, the address holding the most, within the /64 holding the most, gives up its
    // oldest; a newcomer of an address holding nothing here is never the one to go.
    if (lingering_.size() >= limits_.at_once) {
        if (const auto turn = held_.giving_way(path, 0, /*margin=*/1)) {
            const auto oldest = std::stoull(turn->path.back());
            drain(lingering_.at(oldest));
            close(oldest);
        }
    }
    const int fd = lingering.client->fd();
    const bool full = lingering.dropped >= limits_.bytes;
    lingering_.emplace(id, std::move(lingering));
    held_.add(path, 1);
    deadlines_.emplace_back(id, now + limits_.longest);
    watch(id, fd, !full, true);
}

LingeringCloses::Drained LingeringCloses::drain(Lingering& lingering) {
    // Dropped where they lie, uncopied (MSG_TRUNC); a client that keeps sending costs a call or
    // two a turn however fast it sends, and the end that follows them is seen in the same turn.
    for (int turn = 0; turn < 2; ++turn) {
        const auto room = limits_.bytes - std::min(limits_.bytes, lingering.dropped);
        if (room == 0) {
            return Drained::Full;
        }
        const auto got = ::recv(lingering.client->fd(), nullptr, room, MSG_TRUNC | MSG_DONTWAIT);
        if (got > 0) {
            lingering.dropped += std::size_t(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Drained::Ended;
        }
        return Drained::Waits;
    }
    return lingering.dropped >= limits_.bytes ? Drained::Full : Drained::Waits;
}

void LingeringCloses::watch(std::uint64_t id, int fd, bool readable, bool added) {
    // Once its bytes are spent only its end is watched: its client's writes are held by its own
    // socket from then on, and it closes at its deadline unless its client closes first.
    epoll_event event{
        .events = readable ? std::uint32_t(EPOLLIN | EPOLLRDHUP) : std::uint32_t(EPOLLRDHUP),
        .data = {.u64 = id}};
    ::epoll_ctl(epoll_fd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

void LingeringCloses::serve() {
    std::array<epoll_event, kEventsAtOnce> events{};
    const int ready = ::epoll_wait(epoll_fd_, events.data(), int(events.size()), 0);
    for (int i = 0; i < ready; ++i) {
        const auto id = events[std::size_t(i)].data.u64;
        const auto found = lingering_.find(id);
        if (found == lingering_.end()) {
            continue;
        }
        const bool ended =
            (events[std::size_t(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        const auto drained = drain(found->second);
        if (drained == Drained::Ended || (drained == Drained::Full && ended)) {
            close(id);
        } else if (drained == Drained::Full) {
            watch(id, found->second.client->fd(), false, false);
        }
    }
}

void LingeringCloses::expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front().second <= now) {
        const auto id = deadlines_.front().first;
        deadlines_.pop_front();
        if (const auto found = lingering_.find(id); found != lingering_.end()) {
            // What came since the last turn, dropped: a client that has stopped sending is not
            // reset by the close.
            drain(found->second);
            close(id);
        }
    }
}

void LingeringCloses::close(std::uint64_t id) {
    const auto found = lingering_.find(id);
    if (found == lingering_.end()) {
        return;
    }
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second.client->fd(), nullptr);
    held_.add(std::array{found->second.network, found->second.address, std::to_string(id)}, -1);
    lingering_.erase(found);
}

}  // namespace velmarin::server

#include "server/front_door/connection_turns.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace velmarin::server {

ConnectionTurns::~ConnectionTurns() {
    for (const auto& waiting : waiting_) {
        ::close(waiting.fd);
    }
}

int ConnectionTurns::held_by(const std::string& address) const {
    const auto found = held_.find(address);
    return found == held_.end() ? 0 : found->second;
}

std::size_t ConnectionTurns::first_to_go(const std::string& address) const {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const auto& w = waiting_[i];
        if (w.address != address) {
            continue;
        }
        // In the order they came, so the first found of each kind is the oldest.
        if (w.stranger) {
            return i;
        }
        first = first.value_or(i);
    }
    return *first;
}

ConnectionTurns::Waiting ConnectionTurns::remove_at(std::size_t index) {
    auto taken = std::move(waiting_[index]);
    waiting_.erase(waiting_.begin() + std::ptrdiff_t(index));
    if (const auto found = held_.find(taken.address);
        found != held_.end() && --found->second <= 0) {
        held_.erase(found);
    }
    return taken;
}

void ConnectionTurns::close_at(std::size_t index) {
    ::close(remove_at(index).fd);
}

int ConnectionTurns::wait(Waiting waiting) {
    waiting.address = waiting.peer.address_key();
    const auto& address = waiting.address;
    int gave_way = 0;
    if (held_by(address) >= limits_.per_address) {
        close_at(first_to_go(address));
        ++gave_way;
    } else if (int(waiting_.size()) >= limits_.in_all) {
        // The address holding the most; the newcomer's own when it holds as much.
        const std::string* heaviest = &address;
        int most = held_by(address);
        for (const auto& [key, count] : held_) {
            if (count > most) {
                most = count;
                heaviest = &key;
            }
        }
        close_at(first_to_go(std::string(*heaviest)));
        ++gave_way;
    }
    ++held_[address];
    waiting_.push_back(std::move(waiting));
    return gave_way;
}

std::vector<std::uint64_t> ConnectionTurns::undecided_at_bound(const std::string& address) const {
    std::vector<std::uint64_t> ids;
    if (held_by(address) < limits_.per_address) {
        return ids;
    }
    for (const auto& w : waiting_) {
        if (w.address == address && !w.stranger) {
            ids.push_back(w.id);
        }
    }
    return ids;
}

ConnectionTurns::Waiting* ConnectionTurns::find(std::uint64_t id) {
    const auto found = std::ranges::find(waiting_, id, &Waiting::id);
    return found == waiting_.end() ? nullptr : &*found;
}

std::optional<ConnectionTurns::Waiting> ConnectionTurns::take(std::uint64_t id) {
    const auto found = std::ranges::find(waiting_, id, &Waiting::id);
    if (found == waiting_.end()) {
        return std::nullopt;
    }
    return remove_at(std::size_t(found - waiting_.begin()));
}

void ConnectionTurns::drop(std::uint64_t id) {
    if (const auto found = std::ranges::find(waiting_, id, &Waiting::id); found != waiting_.end()) {
        close_at(std::size_t(found - waiting_.begin()));
    }
}

std::vector<ConnectionTurns::Waiting> ConnectionTurns::turns(
    Clock::time_point now, const std::function<bool(const SocketAddress&)>& opens) {
    std::vector<Waiting> let_in;
    // Addresses whose rates let none in this time.
    std::unordered_set<std::string> held_back;
    for (bool moved = true; moved && !waiting_.empty();) {
        moved = false;
        // One round: the oldest waiting of each address, the address let in least lately first.
        struct Head {
            std::size_t index;
            Clock::time_point last_turn;
        };
        std::vector<Head> heads;
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            const std::string_view address = waiting_[i].address;
            if (held_back.contains(waiting_[i].address) || !seen.insert(address).second) {
                continue;
            }
            const auto last = last_turn_.find(waiting_[i].address);
            heads.push_back(
                {.index = i,
                 .last_turn = last == last_turn_.end() ? Clock::time_point::min() : last->second});
        }
        std::ranges::stable_sort(heads, {}, &Head::last_turn);
        std::vector<std::size_t> taken;
        for (const auto& head : heads) {
            const auto& w = waiting_[head.index];
            if (!opens(w.peer)) {
                held_back.insert(w.address);
                continue;
            }
            last_turn_[w.address] = now;
            taken.push_back(head.index);
            moved = true;
        }
        std::ranges::sort(taken, std::greater{});
        for (const auto index : taken) {
            let_in.push_back(remove_at(index));
        }
    }
    if (last_turn_.size() > limits_.most_turns) {
        std::erase_if(last_turn_,
                      [&](const auto& entry) { return now - entry.second > limits_.longest; });
    }
    return let_in;
}

int ConnectionTurns::expired(Clock::time_point now) {
    int ended = 0;
    while (!waiting_.empty() && now - waiting_.front().since >= limits_.longest) {
        close_at(0);
        ++ended;
    }
    return ended;
}

}  // namespace velmarin::server

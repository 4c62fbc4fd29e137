#include "server/front_door/stream_ledger.hpp"

#include <algorithm>
#include <utility>

#include "server/front_door/frame_check.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kClientFull = "more streams open from one client than any client holds";
constexpr std::string_view kMostOpen =
    "the most streams open of any client while the server was full";
constexpr std::string_view kResetTooFast = "streams reset faster than any client resets them";
constexpr std::string_view kMostResets =
    "the most resets of any client while the server's resets were spent";

constexpr std::string_view kClientBlocked =
    "the most answers held back by a client's windows while it held back more than any client does";
constexpr std::string_view kMostBlocked =
    "the most answers held back by windows while the server held back too many";

}  // namespace

ClientStreams::ClientStreams(const FrameLimits& limits, std::chrono::steady_clock::time_point now)
    : opens(limits.open_burst, limits.opens_per_second, now),
      resets(limits.reset_burst, limits.resets_per_second, now) {}

StreamLedger::StreamLedger(FrameLimits limits, Clock::time_point now)
    : limits_(limits),
      opens_(limits.listener_open_burst, limits.listener_opens_per_second, now),
      resets_(limits.listener_reset_burst, limits.listener_resets_per_second, now) {}

std::shared_ptr<ClientStreams> StreamLedger::client(const std::string& key, Clock::time_point now) {
    auto& client = clients_[key];
    if (!client) {
        client = std::make_shared<ClientStreams>(limits_, now);
    }
    return client;
}

template <typename Weight>
ClientStreams* StreamLedger::heaviest(Weight weight) {
    ClientStreams* most = nullptr;
    for (auto& [key, client] : clients_) {
        if (!client->connections.empty() && (most == nullptr || weight(*client) > weight(*most))) {
            most = client.get();
        }
    }
    return most;
}

template <typename Weight>
bool StreamLedger::cut_heaviest(ClientStreams& client, Weight weight, double than,
                                std::string_view reason) {
    const auto most = std::ranges::max_element(
        client.connections, {}, [&](const FrameCheck* c) { return double(weight(*c)); });
    if (most == client.connections.end() || weight(**most) <= than) {
        return false;
    }
    // Its streams are given back at once, before the caller has closed it.
    (*most)->cut_off(reason);
    cut_off_ = true;
    return true;
}

std::expected<bool, std::string_view> StreamLedger::open(ClientStreams& client, FrameCheck& asking,
                                                         Clock::time_point now) {
    // Those already waiting come first.
    if (client.waiting.empty() && !listener_short_ && take_opening(client, now)) {
        if (const auto fault = count_in(client, asking)) {
            return std::unexpected(*fault);
        }
        return true;
    }
    // A connection that opened more than one connection's worth beyond the client's rate, as
    // only a flood does, is not worth its turn.
    if (asking.opens_drawn(now) > limits_.streams_per_connection) {
        return std::unexpected(kOpenedTooFast);
    }
    // A client whose last waiting connection went may still be listed until the next turns.
    if (std::ranges::find(waiting_clients_, &client) == waiting_clients_.end()) {
        waiting_clients_.push_back(&client);
    }
    auto at = client.waiting.end();
    if (asking.settled_and_light(now)) {
        at = std::ranges::find_if(client.waiting,
                                  [now](const FrameCheck* c) { return !c->settled_and_light(now); });
    }
    client.waiting.insert(at, &asking);
    return false;
}

bool StreamLedger::take_opening(ClientStreams& client, Clock::time_point now) {
    if (!client.opens.has(now)) {
        return false;
    }
    if (!opens_.has(now)) {
        listener_short_ = true;
        return false;
    }
    client.opens.take(now);
    opens_.take(now);
    return true;
}

std::vector<FrameCheck*> StreamLedger::let_through(Clock::time_point now) {
    std::erase_if(waiting_clients_, [](const ClientStreams* c) { return c->waiting.empty(); });
    // Clients whose next waiting connection is settled and light go first.
    std::ranges::stable_partition(waiting_clients_, [now](const ClientStreams* c) {
        return c->waiting.front()->settled_and_light(now);
    });
    std::vector<FrameCheck*> through;
    std::optional<std::size_t> last;
    for (bool more = true; more && opens_.has(now);) {
        more = false;
        for (std::size_t i = 0; i < waiting_clients_.size(); ++i) {
            auto* client = waiting_clients_[i];
            if (!client->waiting.empty() && take_opening(*client, now)) {
                through.push_back(client->waiting.front());
                client->waiting.pop_front();
                more = true;
                last = i;
            }
        }
    }
    // Short of the listener's tokens while a client had its own: new streams of every client
    // wait their turn until the waiting ones are through.
    listener_short_ = std::ranges::any_of(waiting_clients_, [now](const ClientStreams* c) {
        return !c->waiting.empty() && c->opens.has(now);
    });
    // The next tokens start with the client after the last one served.
    if (last) {
        std::ranges::rotate(waiting_clients_, waiting_clients_.begin() + std::ptrdiff_t(*last) + 1);
    }
    std::erase_if(waiting_clients_, [](const ClientStreams* c) { return c->waiting.empty(); });
    return through;
}

std::optional<std::string_view> StreamLedger::count_in(ClientStreams& client, FrameCheck& asking) {
    const auto held = [](const FrameCheck& c) { return double(c.open_streams()); };
    // Only a connection holding more than the asking one will after this stream is worth cutting.
    const double asking_after = held(asking) + 1;
    if (client.open >= limits_.streams_per_client &&
        !cut_heaviest(client, held, asking_after, kClientFull)) {
        return kClientFull;
    }
    if (open_ >= limits_.streams_per_listener) {
        auto* most = heaviest([](const ClientStreams& c) { return c.open; });
        if (most == nullptr || most == &client || most->open <= client.open + 1 ||
            !cut_heaviest(*most, held, 0, kMostOpen)) {
            return kMostOpen;
        }
    }
    ++client.open;
    ++open_;
    return std::nullopt;
}

void StreamLedger::finish(ClientStreams& client, int count) {
    client.open -= count;
    open_ -= count;
}

std::optional<std::string_view> StreamLedger::reset(ClientStreams& client, FrameCheck& asking,
                                                    Clock::time_point now) {
    const bool light = asking.settled_and_light(now);
    if (!client.resets.take(now) && !light) {
        return kResetTooFast;
    }
    if (resets_.take(now) || light) {
        return std::nullopt;
    }
    // Spent by all clients together: a connection of the client that reset the most goes,
    // unless that client is this one.
    auto* most = heaviest([now](const ClientStreams& c) { return c.resets.drawn(now); });
    const auto drawn = [now](const FrameCheck& c) { return c.resets_drawn(now); };
    if (most == nullptr || most == &client || most->resets.drawn(now) <= client.resets.drawn(now) ||
        !cut_heaviest(*most, drawn, -1, kMostResets)) {
        return kMostResets;
    }
    return std::nullopt;
}

std::optional<std::string_view> StreamLedger::blocked(ClientStreams& client, FrameCheck& asking,
                                                      int change) {
    client.blocked += change;
    blocked_ += change;
    if (change <= 0) {
        return std::nullopt;
    }
    const auto held_back = [](const FrameCheck& c) { return double(c.blocked_answers()); };
    const auto cut = [&](ClientStreams& of, std::string_view reason) -> std::optional<std::string_view> {
        const auto most = std::ranges::max_element(of.connections, {}, [&](const FrameCheck* c) {
            return held_back(*c);
        });
        if (most == of.connections.end() || *most == &asking) {
            return reason;
        }
        (*most)->cut_off(reason);
        cut_off_ = true;
        return std::nullopt;
    };
    if (client.blocked > limits_.blocked_answers_per_client) {
        if (auto fault = cut(client, kClientBlocked)) {
            return fault;
        }
    }
    if (blocked_ > limits_.blocked_answers_per_listener) {
        if (auto* most = heaviest([](const ClientStreams& c) { return c.blocked; })) {
            return cut(*most, kMostBlocked);
        }
    }
    return std::nullopt;
}

bool StreamLedger::take_cut_off() {
    return std::exchange(cut_off_, false);
}

void StreamLedger::forget_idle(Clock::time_point now) {
    std::erase_if(clients_, [&](const auto& entry) {
        auto& client = *entry.second;
        if (entry.second.use_count() > 1 || !client.opens.whole(now) || !client.resets.whole(now)) {
            return false;
        }
        std::erase(waiting_clients_, &client);
        return true;
    });
}

}  // namespace velmarin::server

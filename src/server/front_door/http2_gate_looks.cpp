#include "server/front_door/http2_gate_connection.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "server/front_door/memory_return.hpp"

// What the gate looks at now and then: the deadlines and limits of time once a second, the
// streams of every connection, and the standing of the parties whose tokens its connections carry.
namespace velmarin::server {

using namespace gate_detail;

namespace {

// Connections closed at once, beyond those ended for a reason of their own, after which the
// memory they held is worth giving back.
constexpr std::size_t kManyClosed = 64;

}  // namespace

void Http2Gate::tick(Clock::time_point now) {
    const auto expired = roster_.expired(now);
    for (const auto id : expired) {
        if (auto* connection = find(id)) {
            end_for(*connection, std::nullopt);
        }
    }
    expire(endings_, now, Stage::Ending);
    end_unread(now);
    turns_.expired(now);
    lingering_.expire(now);
    flooded_.forget_whole(now);
    reread_parties(now);
    look_at_streams(now);
    streams_->forget_idle(now);
    if (!expired.empty() || peak_ >= roster_.size() + kManyClosed) {
        MemoryReturn::note_shed(now);
        peak_ = roster_.size();
    }
}

void Http2Gate::look_at_streams(Clock::time_point now) {
    for (auto& [id, connection] : connections_) {
        // Whether its address stands, read again: a party that stands there lately, or no longer
        // (its peer unpaired, its own fault), is so for the connection's next stream.
        connection->seat->standing = standing_.stands_at(connection->peer.address_key(), now);
        look_at(*connection, now);
    }
}

void Http2Gate::look_at(Connection& c, Clock::time_point now) {
    // One already ending has said why; its check would only say it again, and closing it at once
    // would reset it before its client has read the GOAWAY.
    if (c.dead || c.stage == Stage::Ending) {
        return;
    }
    const bool read = c.check.reads();
    const auto before = c.inbound.size();
    const auto fault = c.check.due(now, c.inbound);
    note_streams(c);
    if (fault || read != c.check.reads() || before != c.inbound.size() ||
        c.check.has_for_client()) {
        go_on(c, fault);
    } else {
        note_due(c);
    }
}

void Http2Gate::note_finished(Connection& c, Clock::time_point now) {
    const auto open = c.check.open_streams();
    const auto workstation = c.seat->workstation(now);
    if (workstation) {
        c.party = workstation->subject;
    }
    // Only calls that run, or ended, while its party's token stands count for the party: it
    // stands at the address while they run, however long (told once a tick while they do), and a
    // while after the last ended.
    const bool ended = open < std::exchange(c.open_streams, open);
    if (workstation && !c.ended_for_reason &&
        (ended || (open > 0 && now - c.told_standing >= kTickEvery))) {
        standing_.in_call(c.party, c.peer.address_key(), now);
        c.told_standing = now;
    }
}

void Http2Gate::reread_parties(Clock::time_point now) {
    if (!settings_.parties) {
        return;
    }
    // Asked once each for all the connections that carry their tokens.
    std::unordered_map<const Allowance*, bool> holds;
    std::vector<std::string> withdrawn;
    for (auto& [id, c] : connections_) {
        for (auto& carried : c->seat->carried) {
            if (carried.until != Clock::time_point::max()) {
                continue;
            }
            const auto [found, first] = holds.try_emplace(carried.workstation.get(), true);
            if (first) {
                found->second = settings_.parties(carried.workstation->subject);
                if (!found->second) {
                    withdrawn.push_back(carried.workstation->subject);
                }
            }
            if (!found->second) {
                // Its streams are its address's from the next look at them.
                carried.until = now;
            }
        }
    }
    for (const auto& subject : withdrawn) {
        streams_->tokens().forget(subject);
        standing_.withdrawn(subject);
    }
}

}  // namespace velmarin::server

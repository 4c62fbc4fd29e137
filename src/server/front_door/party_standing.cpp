#include "server/front_door/party_standing.hpp"

#include <algorithm>

namespace velmarin::server {

void PartyStanding::finished_call(const std::string& subject, const std::string& address,
                                  Clock::time_point now) {
    // A party closed for a fault earns nothing for its address until that is forgotten.
    if (stands(subject, now)) {
        remember(known_, address, now);
    }
}

void PartyStanding::fault(const std::string& subject, const std::string& address,
                          Clock::time_point now) {
    known_.erase(address);
    if (!subject.empty()) {
        remember(faulted_, subject, now);
    }
}

bool PartyStanding::stands(const std::string& subject, Clock::time_point now) const {
    return !recent(faulted_, subject, now);
}

bool PartyStanding::known(const std::string& address, Clock::time_point now) const {
    return recent(known_, address, now);
}

bool PartyStanding::recent(const Memory& memory, const std::string& key, Clock::time_point now) {
    const auto found = memory.find(key);
    return found != memory.end() && found->second > now;
}

void PartyStanding::remember(Memory& memory, const std::string& key, Clock::time_point now) {
    if (memory.size() >= limits_.most && !memory.contains(key)) {
        std::erase_if(memory, [now](const auto& entry) { return entry.second <= now; });
        while (memory.size() >= limits_.most) {
            memory.erase(std::ranges::min_element(memory, {},
                                                  [](const auto& entry) { return entry.second; }));
        }
    }
    memory[key] = now + limits_.memory;
}

}  // namespace velmarin::server

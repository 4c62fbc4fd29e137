#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace velmarin::server {

// Who stands well with a listener, for the rates at which their new connections are let in. A
// party (a workstation or a paired peer, by the subject of the token its connections carry) stands
// well unless a connection that carried its token was closed for a fault lately: its new
// connection whose first request carries its accepted token goes in past its address's rate at
// once. An address is known while calls with a party's token lately finished there without a
// fault, and stops being known at the first fault from it: a stranger's streams, served or
// refused, make nobody known.
class PartyStanding {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // How long a fault, and a finished call, are remembered.
        std::chrono::seconds memory{60};
        // Parties and addresses remembered at most, each: beyond them the oldest memory goes.
        std::size_t most = 4096;
    };

    PartyStanding() : PartyStanding(Limits{}) {}
    explicit PartyStanding(Limits limits) : limits_(limits) {}

    // A call with `subject`'s accepted token finished without a fault on a connection from
    // `address`.
    void finished_call(const std::string& subject, const std::string& address,
                       Clock::time_point now);
    // A connection from `address` was closed for a fault; it had carried `subject`'s token
    // unless that is empty.
    void fault(const std::string& subject, const std::string& address, Clock::time_point now);
    // Whether `subject`'s connections were closed for no fault lately.
    bool stands(const std::string& subject, Clock::time_point now) const;
    // Whether `address` is known for its clean calls.
    bool known(const std::string& address, Clock::time_point now) const;

  private:
    using Memory = std::unordered_map<std::string, Clock::time_point>;
    void remember(Memory& memory, const std::string& key, Clock::time_point now);
    static bool recent(const Memory& memory, const std::string& key, Clock::time_point now);

    Limits limits_;
    Memory faulted_;
    Memory known_;
};

}  // namespace velmarin::server

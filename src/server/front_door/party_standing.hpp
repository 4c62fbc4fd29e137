#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarin::server {

// Who stands well with a listener, for the rates at which their new connections are let in and
// the order in which they are looked at. A party (a workstation or a paired peer, by the subject
// of the token its connections carry) stands well unless a connection that carried its token was
// closed for a fault lately: its new connection whose first request carries its accepted token
// goes in past its address's rate at once.
//
// A party stands at an address (a standing address) while its token stands on a connection from
// there that runs calls, and for a while after its last call there ended without a fault. The
// standing is the party's, not the address's, and only at its few latest addresses: one token
// used from many addresses stands at only its latest few, an older one dropping out as a new one
// comes. A stranger's fault is the stranger's own: it takes nothing from a party standing at that
// address.
class PartyStanding {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // How long a fault, and a call ended there, are remembered.
        std::chrono::seconds memory{60};
        // Parties remembered at most, each kind (faults, addresses): beyond them the oldest goes.
        std::size_t most = 4096;
        // Addresses a party stands at, its latest: a workstation is on one address at a time,
        // and a laptop moving between networks leaves one or two behind for a minute.
        std::size_t places = 4;
    };

    PartyStanding() : PartyStanding(Limits{}) {}
    explicit PartyStanding(Limits limits) : limits_(limits) {}

    // A call runs, or ended without a fault, on a connection from `address` on which `subject`'s
    // accepted token stands. Told again and again while calls run: a long-lived call keeps the
    // party standing at the address for as long as it lasts.
    void in_call(const std::string& subject, const std::string& address, Clock::time_point now);
    // A connection from `address` that carried `subject`'s token was closed for a fault: the
    // party stands there no longer, and earns nothing anywhere until that is forgotten. Empty:
    // a stranger's connection, whose fault weighs on nobody's standing.
    void fault(const std::string& subject, const std::string& address, Clock::time_point now);
    // The party no longer holds a credential (a peer unpaired): it stands nowhere from now on.
    void withdrawn(const std::string& subject);
    // Whether `subject`'s connections were closed for no fault lately.
    bool stands(const std::string& subject, Clock::time_point now) const;
    // Whether a party stands at `address`: whether it is a standing address.
    bool stands_at(const std::string& address, Clock::time_point now) const;

  private:
    struct Place {
        std::string address;
        Clock::time_point until;
    };
    // A party's places, the latest at the back, and when it was last told of.
    struct Places {
        std::vector<Place> latest;
        Clock::time_point last;
    };
    // Takes `address` out of `subject`'s places in the index by address.
    void unindex(const std::string& subject, const std::string& address);
    void forget(std::unordered_map<std::string, Places>::iterator party);

    Limits limits_;
    // Until when each party closed for a fault is remembered as such.
    std::unordered_map<std::string, Clock::time_point> faulted_;
    std::unordered_map<std::string, Places> parties_;
    // The parties that hold a place at each address.
    std::unordered_map<std::string, std::vector<std::string>> at_;
};

}  // namespace velmarin::server

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/port/peer_discovery.hpp"
#include "app/sync/named_lock.hpp"
#include "infra/peer/discovery/stack.hpp"

struct AvahiSEntryGroup;

namespace velmarin::infra {

// This workstation's DNS-SD announcement: one per process, on a stack of its own. The host name
// becomes the stack's own, so the library publishes this machine's addresses under it. A change
// is a registration made again under the same full name, never a TXT update in place: a browsing
// peer misses the other changes of an in-place update.
class Announcement final : public app::PeerAnnouncement {
  public:
    Announcement() = default;
    ~Announcement() override;

    std::expected<void, std::string> announce(std::string_view name, std::string_view host_name,
                                              std::uint16_t port,
                                              std::string_view window_id) override;
    std::expected<void, std::string> clear_window_id() override;
    void withdraw_announcement() override;

    // The instance name announced now; nothing while not announced.
    std::optional<std::string> instance_name() const;
    // Whether `instance` is this workstation's: announced now, or earlier by this process. Browses
    // leave it out; news of it may still be on its way after a withdrawal has forgotten it.
    bool is_own(std::string_view instance) const;

  private:
    // What the stack publishes for this workstation; touched only under the stack's lock.
    struct Registration {
        AvahiSEntryGroup* group = nullptr;
        bool collided = false;  // another machine has the host name: publish nothing
    };

    struct State {
        std::string instance_name;
        std::string name;
        std::string host_name;
        std::string window_id;
        std::unique_ptr<Registration> registration;
        std::unique_ptr<DnsSdStack> stack;
        std::uint16_t port = 0;
    };

    struct Held {
        std::optional<State> current;
        std::set<std::string, std::less<>> withdrawn;
    };

    static void end(State& state);

    mutable app::Guarded<Held> held_;
};

}  // namespace velmarin::infra

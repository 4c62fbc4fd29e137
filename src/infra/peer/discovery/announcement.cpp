/*
 * Publishes one service over DNS-SD and keeps the state needed to publish it again with new
 * values. The first announce starts a stack and an entry group; later ones reuse both and only
 * register again, until a withdrawal tears them down. The lock on the held state is taken first
 * and the stack's lock inside it, while the collision callback touches only the registration.
 * Withdrawn names are remembered, so that a browse can still tell its own service from a peer's.
 */
#include "infra/peer/discovery/announcement.hpp"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-core/publish.h>

#include <utility>

#include "infra/peer/discovery/names.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kLock = "the announcement";

// "name" always, even when empty; "w" only while a window is open.
AvahiStringList* txt_record(const std::string& name, const std::string& window_id) {
    // A null list is the empty one, and each add returns the new head, which has to be carried on
    // to the next.
    AvahiStringList* txt = nullptr;
    if (!window_id.empty()) {
        txt = avahi_string_list_add_pair(txt, std::string(kTxtWindow).c_str(), window_id.c_str());
    }
    return avahi_string_list_add_pair(txt, std::string(kTxtName).c_str(), name.c_str());
}

// Drops the earlier registration and makes it again with these values. Checked before the reset,
// so a refusal leaves the earlier registration standing.
std::expected<void, std::string> register_service(AvahiServer* server, AvahiSEntryGroup* group,
                                                  const std::string& instance,
                                                  const std::string& name,
                                                  const std::string& window_id,
                                                  std::uint16_t port) {
    if (!avahi_is_valid_service_name(instance.c_str())) {
        return std::unexpected(dns_sd_error(AVAHI_ERR_INVALID_SERVICE_NAME));
    }
    AvahiStringList* txt = txt_record(name, window_id);
    avahi_s_entry_group_reset(group);
    // No host is given, so the entry points at the server's current host name; that name has to be
    // set before this call.
    int result = avahi_server_add_service_strlst(
        server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        instance.c_str(), std::string(kServiceType).c_str(), nullptr, nullptr, port, txt);
    // The library made its own copy of the list, so this one is freed whether or not the add
    // succeeded.
    avahi_string_list_free(txt);
    // Nothing is published before the commit. A failed add skips it, and its code reaches the same
    // check below.
    if (result >= 0) {
        result = avahi_s_entry_group_commit(group);
    }
    if (result < 0) {
        return std::unexpected(dns_sd_error(result));
    }
    return {};
}

}  // namespace

Announcement::~Announcement() {
    withdraw_announcement();
}

std::expected<void, std::string> Announcement::announce(std::string_view name,
                                                        std::string_view host_name,
                                                        std::uint16_t port,
                                                        std::string_view window_id) {
    // Held to the end, so announcements and withdrawals run one after another and never see a
    // half-built state.
    auto guard = lock_or_recover(held_, kLock);
    const std::string host = announced_host(host_name);

    // A first announcement is built here and becomes current only once it is registered, so after
    // a failure the next call starts from nothing.
    std::optional<State> fresh;
    auto& current = guard->current;
    if (!current) {
        // On the heap because the collision callback keeps its raw pointer: the address must stay
        // the same while the state around it is moved.
        auto registration = std::make_unique<Registration>();
        // The library would go on publishing the service under a host nobody can resolve.
        auto stack = DnsSdStack::start(host, [held = registration.get()] {
            held->collided = true;
            // A collision may be reported before the group exists; the flag alone then stops the
            // registration below.
            if (held->group != nullptr) {
                avahi_s_entry_group_reset(held->group);
            }
        });
        if (!stack) {
            return std::unexpected(stack.error());
        }
        // The instance name is fixed here from the first name and port. A later call with another
        // name changes the TXT record and not this, until a withdrawal.
        fresh.emplace(State{.instance_name = infra::instance_name(name, port),
                            .registration = std::move(registration),
                            .stack = std::move(*stack)});
        const int error = fresh->stack->locked([&](AvahiServer* server) {
            fresh->registration->group = avahi_s_entry_group_new(server, nullptr, nullptr);
            // The error is read under the same lock as the failed call, before another call on the
            // server can replace it.
            return fresh->registration->group == nullptr ? avahi_server_errno(server) : 0;
        });
        if (error != 0) {
            end(*fresh);
            return std::unexpected(dns_sd_error(error));
        }
    }
    State& state = fresh ? *fresh : *current;

    auto registered =
        state.stack->locked([&](AvahiServer* server) -> std::expected<void, std::string> {
            const Registration& registration = *state.registration;
            if (registration.collided) {
                // Counts as success: the values are still stored below, though nothing is
                // published. The flag is never cleared, so only a new stack, after a withdrawal,
                // can publish again.
                return {};
            }
            // Done before registering, since the service takes its host from the server, and only
            // on a change, so an unchanged name does not disturb the host's records.
            if (host != avahi_server_get_host_name(server)) {
                if (const int result = avahi_server_set_host_name(server, host.c_str());
                    result < 0) {
                    return std::unexpected(dns_sd_error(result));
                }
            }
            return register_service(server, registration.group, state.instance_name,
                                    std::string(name), std::string(window_id), port);
        });
    if (!registered) {
        // Only a stack started by this call is ended; one that was already running stays, with its
        // stored values unchanged.
        if (fresh) {
            end(*fresh);
        }
        return registered;
    }
    state.name = name;
    state.host_name = host_name;
    state.window_id = window_id;
    state.port = port;
    if (fresh) {
        current = std::move(fresh);
    }
    return {};
}

std::expected<void, std::string> Announcement::clear_window_id() {
    std::string name;
    std::string host_name;
    std::uint16_t port = 0;
    {
        // The values are copied out and the guard dropped at the end of this block, because
        // announce takes the same lock itself.
        auto guard = lock_or_recover(held_, kLock);
        const auto& current = guard->current;
        if (!current || current->window_id.empty()) {
            return {};
        }
        name = current->name;
        host_name = current->host_name;
        port = current->port;
    }
    return announce(name, host_name, port, "");
}

void Announcement::withdraw_announcement() {
    auto guard = lock_or_recover(held_, kLock);
    if (auto taken = std::exchange(guard->current, std::nullopt)) {
        // Noted under the same guard that empties the current state, so is_own has no moment at
        // which it fails to know the name.
        guard->withdrawn.insert(taken->instance_name);
        end(*taken);
    }
}

std::optional<std::string> Announcement::instance_name() const {
    auto guard = lock_or_recover(held_, kLock);
    if (!guard->current) {
        return std::nullopt;
    }
    return guard->current->instance_name;
}

bool Announcement::is_own(std::string_view instance) const {
    auto guard = lock_or_recover(held_, kLock);
    return (guard->current && guard->current->instance_name == instance) ||
           guard->withdrawn.contains(instance);
}

// Freeing the group says goodbye for its records; the stack's thread is stopped first, so no
// callback runs while they go.
void Announcement::end(State& state) {
    state.stack->stop();
    if (state.registration->group != nullptr) {
        avahi_s_entry_group_free(state.registration->group);
    }
    // The group above belongs to the stack's server and so goes before it; the registration goes
    // last, as the stack's callback points into it.
    state.stack.reset();
    state.registration.reset();
}

}  // namespace velmarin::infra

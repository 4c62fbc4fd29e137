/*
 * Watches the network for services of one type and turns the library's callbacks into a queue of
 * peers. A browse event opens a resolver for each interface and protocol a service is seen on;
 * each answer is merged with those of the other paths and sent as one peer, and the loss of the
 * last path is sent as an absence. The maps have no lock of their own: they belong to the stack's
 * thread until it is stopped. The reader takes peers from the queue on its own thread.
 */
#include "infra/peer/discovery/browser.hpp"

#include <avahi-common/address.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/lookup.h>

#include <map>
#include <utility>

#include "app/sync/bounded_queue.hpp"
#include "app/sync/panic_report.hpp"
#include "infra/peer/discovery/names.hpp"

namespace velmarin::infra {

namespace {

// With 16 peers unread, the next send holds up the stack's thread until the reader takes one.
constexpr std::size_t kChannelCapacity = 16;
// The stack's thread, as a panic report names it: the library's C code must never see an
// exception.
constexpr std::string_view kThread = "a network watch";

// The value of `key` in a TXT record; nothing when the key is absent.
std::optional<std::string> txt_value(AvahiStringList* txt, std::string_view key) {
    // An entry without "=" has a null value and gives an empty text, while an absent key gives
    // nothing.
    AvahiStringList* entry = avahi_string_list_find(txt, std::string(key).c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    char* found_key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(entry, &found_key, &value, &size) < 0) {
        return std::nullopt;
    }
    // Built with the size, so a zero byte inside the value does not cut it short. The library
    // allocated both buffers, so they go back through its own free.
    std::string text = value != nullptr ? std::string(value, size) : std::string();
    avahi_free(found_key);
    avahi_free(value);
    return text;
}

// Turns "desk.local." into "desk.local"; a host of dots alone becomes empty.
std::string without_trailing_dots(std::string host) {
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

// One service as one resolver last saw it.
struct Resolved {
    std::string name;
    std::string window_id;
    std::string hostname;
    std::string address;
    std::uint16_t port = 0;
};

// One watch: the channel's receiving end, and the stack that feeds it. Everything but the channel
// is touched only on the stack's thread, or after it has stopped.
class Watch final : public app::PeerBrowse {
  public:
    // A null `own` is allowed: no service is then left out.
    explicit Watch(std::shared_ptr<const Announcement> own) : own_(std::move(own)) {}

    std::expected<void, std::string> start() {
        auto stack = DnsSdStack::start(std::nullopt);
        if (!stack) {
            return std::unexpected(stack.error());
        }
        // Stored before the browser exists, because its callbacks reach the server through this
        // member.
        stack_ = std::move(*stack);
        browser_ = stack_->locked([&](AvahiServer* server) {
            return avahi_s_service_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               std::string(kServiceType).c_str(), nullptr,
                                               static_cast<AvahiLookupFlags>(0), on_browse, this);
        });
        // The stack is left in place here; the destructor stops and frees it.
        if (browser_ == nullptr) {
            return std::unexpected(dns_sd_error(avahi_server_errno(stack_->server())));
        }
        return {};
    }

    // Ends at once: a send waiting for room gives up, the stack's thread is joined, and only then
    // is what it used freed.
    ~Watch() override {
        // Both come before the stop: the stack's thread may be waiting in a full channel, and
        // joining it first could then wait for ever.
        ended_.request_stop();
        channel_.close();
        if (!stack_) {
            return;
        }
        stack_->stop();
        // Holds just the resolvers still alive, since a removal erases each one it frees. They and
        // the browser belong to the server, so they go before the stack.
        for (auto& [resolver, where] : resolvers_) {
            avahi_s_service_resolver_free(resolver);
        }
        if (browser_ != nullptr) {
            avahi_s_service_browser_free(browser_);
        }
        stack_.reset();
    }

    std::optional<app::DiscoveredPeer> next(std::stop_token stop) override {
        return channel_.pop(std::move(stop));
    }

  private:
    using Path = std::pair<AvahiIfIndex, AvahiProtocol>;
    // What each interface and protocol resolved for one instance, and its resolver.
    struct Sighting {
        // Null when the library could not make one; the path still counts as seen.
        AvahiSServiceResolver* resolver = nullptr;
        std::optional<Resolved> resolved;
    };

    static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self) {
        auto& watch = *static_cast<Watch*>(self);
        app::run_catching_panics(kThread, [&] {
            switch (event) {
                case AVAHI_BROWSER_NEW:
                    watch.found(interface, protocol, name, type, domain);
                    break;
                case AVAHI_BROWSER_REMOVE:
                    watch.removed(interface, protocol, name);
                    break;
                case AVAHI_BROWSER_FAILURE:
                    // The browser reports nothing more after a failure, so the channel is closed
                    // rather than leaving the reader waiting for peers.
                    watch.channel_.close();
                    break;
                case AVAHI_BROWSER_ALL_FOR_NOW:
                case AVAHI_BROWSER_CACHE_EXHAUSTED:
                    break;
            }
        });
    }

    static void on_resolve(AvahiSServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char*, const char*, const char*,
                           const char* host_name, const AvahiAddress* address, uint16_t port,
                           AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
        // A failed resolve changes nothing: the path stays unresolved or keeps its last answer,
        // and the resolver lives until the service is removed or the watch ends.
        if (event != AVAHI_RESOLVER_FOUND) {
            return;
        }
        auto& watch = *static_cast<Watch*>(self);
        app::run_catching_panics(
            kThread, [&] { watch.on_resolved(resolver, host_name, address, port, txt); });
    }

    void on_resolved(AvahiSServiceResolver* resolver, const char* host_name,
                     const AvahiAddress* address, uint16_t port, AvahiStringList* txt) {
        // An answer is matched by its resolver, which leads back to the label and path it was
        // opened for.
        const auto where = resolvers_.find(resolver);
        if (where == resolvers_.end()) {
            return;
        }
        // Filled by the address conversion below. If that fails, the address stays empty and is
        // left out of the list of addresses.
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        Resolved resolved{
            .window_id = txt_value(txt, kTxtWindow).value_or(""),
            .hostname = without_trailing_dots(host_name != nullptr ? host_name : ""),
            .address =
                address != nullptr && avahi_address_snprint(text, sizeof text, address) ? text : "",
            .port = port,
        };
        const auto& [label, path] = where->second;
        resolved.name = txt_value(txt, kTxtName).value_or("");
        // A missing and an empty name are treated alike: the instance name stands in.
        if (resolved.name.empty()) {
            resolved.name = label;
        }
        record(label, path, std::move(resolved));
    }

    void found(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
        // The same service is reported once for each interface and protocol: one interface with
        // IPv4 and IPv6 gives two paths, each with its own resolver, under one instance.
        const Path path{interface, protocol};
        auto& sightings = instances_[name];
        // A second resolver for the same path would overwrite the pointer to the first, which a
        // removal could then no longer free.
        if (sightings.contains(path)) {
            return;
        }
        auto* resolver = avahi_s_service_resolver_new(
            stack_->server(), interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
            static_cast<AvahiLookupFlags>(0), on_resolve, this);
        sightings[path].resolver = resolver;
        if (resolver != nullptr) {
            resolvers_.emplace(resolver, std::make_pair(std::string(name), path));
        }
    }

    void removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name) {
        const auto instance = instances_.find(name);
        if (instance == instances_.end()) {
            return;
        }
        const auto sighting = instance->second.find(Path{interface, protocol});
        if (sighting == instance->second.end()) {
            return;
        }
        // Taken out of the map along with being freed, or the destructor would free it a second
        // time.
        if (sighting->second.resolver != nullptr) {
            resolvers_.erase(sighting->second.resolver);
            avahi_s_service_resolver_free(sighting->second.resolver);
        }
        instance->second.erase(sighting);
        // A peer seen on two paths is still present after the first removal; only the second
        // reports it absent.
        if (!instance->second.empty()) {
            return;
        }
        // The name is the callback's argument, not the key erased here, so it is still valid for
        // the send.
        instances_.erase(instance);
        send(name, app::DiscoveredPeer{.name = name, .present = false});
    }

    // Sends the whole peer again on each answer. The name, window, host and port come from the
    // newest one, the addresses from every resolved path: an IPv4 answer sends one address, and an
    // IPv6 answer after it sends both.
    void record(const std::string& label, const Path& path, Resolved resolved) {
        auto& sightings = instances_[label];
        // Kept as a copy, because the fields of `resolved` are moved into the peer below.
        sightings[path].resolved = resolved;
        std::vector<std::string> addresses;
        for (const auto& [other, sighting] : sightings) {
            if (sighting.resolved && !sighting.resolved->address.empty()) {
                addresses.push_back(sighting.resolved->address);
            }
        }
        send(label, app::DiscoveredPeer{
                        .name = std::move(resolved.name),
                        .window_id = std::move(resolved.window_id),
                        .hostname = std::move(resolved.hostname),
                        .addresses = ordered_addresses(std::move(addresses)),
                        .peer_port = resolved.port,
                        .present = true,
                    });
    }

    // Waits while the channel is full, so a flood of services waits here, not in memory.
    void send(const std::string& label, app::DiscoveredPeer peer) {
        // Checked at each send and not when the service is found, since this workstation may start
        // announcing while the watch runs. The instance name is compared, not the name in the TXT
        // record.
        if (own_ && own_->is_own(label)) {
            return;
        }
        channel_.push(std::move(peer), ended_.get_token());
    }

    std::shared_ptr<const Announcement> own_;
    app::BoundedQueue<app::DiscoveredPeer> channel_{kChannelCapacity};
    std::stop_source ended_;
    std::unique_ptr<DnsSdStack> stack_;
    AvahiSServiceBrowser* browser_ = nullptr;
    // By instance name, then by path; an instance is erased with its last path.
    std::map<std::string, std::map<Path, Sighting>> instances_;
    // The way back from a resolver to its sighting, kept in step with the resolvers in
    // `instances_`.
    std::map<AvahiSServiceResolver*, std::pair<std::string, Path>> resolvers_;
};

}  // namespace

DnsSdBrowser::DnsSdBrowser(std::shared_ptr<const Announcement> own) : own_(std::move(own)) {}

std::expected<std::unique_ptr<app::PeerBrowse>, std::string> DnsSdBrowser::browse() {
    // The library is given the watch's address as callback data, so the watch is on the heap
    // before it starts and only its pointer moves.
    auto watch = std::make_unique<Watch>(own_);
    if (auto started = watch->start(); !started) {
        return std::unexpected(started.error());
    }
    return watch;
}

}  // namespace velmarin::infra

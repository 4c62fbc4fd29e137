#include "infra/peer/discovery/stack.hpp"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>

#include <mutex>

#include "app/sync/panic_report.hpp"
#include "domain/log.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kTarget = "velmarin_infra::peer::discovery";

// The library's own chatter (interfaces joined, packets it could not send, other stacks on the
// machine) is for debugging, under the library's own target; what matters to a caller comes back
// as an error code.
void library_log(AvahiLogLevel, const char* text) noexcept {
    try {
        domain::log::debug("avahi_core", text != nullptr ? text : "");
    } catch (...) {
        // A line of the library's lost is better than an exception through its C code.
    }
}

void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { avahi_set_log_function(library_log); });
}

}  // namespace

std::string dns_sd_error(int code) {
    return avahi_strerror(code);
}

std::expected<std::unique_ptr<DnsSdStack>, std::string> DnsSdStack::start(
    std::optional<std::string> host, std::function<void()> collided) {
    route_library_log();
    std::unique_ptr<DnsSdStack> stack(new DnsSdStack());
    stack->collided_ = std::move(collided);
    stack->poll_ = avahi_threaded_poll_new();
    if (stack->poll_ == nullptr) {
        return std::unexpected(dns_sd_error(AVAHI_ERR_NO_MEMORY));
    }

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    if (host) {
        stack->host_ = *host;
        config.host_name = avahi_strdup(host->c_str());
        config.publish_addresses = 1;
    } else {
        config.disable_publishing = 1;
        config.publish_addresses = 0;
    }
    int error = 0;
    stack->server_ = avahi_server_new(
        avahi_threaded_poll_get(stack->poll_), &config,
        [](AvahiServer* server, AvahiServerState state, void* self) {
            app::run_catching_panics("a DNS-SD stack",
                                     [&] { on_state(server, static_cast<int>(state), self); });
        },
        stack.get(), &error);
    avahi_server_config_free(&config);
    if (stack->server_ == nullptr) {
        return std::unexpected(dns_sd_error(error));
    }
    if (const int failed = avahi_threaded_poll_start(stack->poll_); failed < 0) {
        return std::unexpected(dns_sd_error(AVAHI_ERR_FAILURE));
    }
    stack->running_ = true;
    return stack;
}

void DnsSdStack::on_state(AvahiServer*, int state, void* self) {
    auto& stack = *static_cast<DnsSdStack*>(self);
    if (state != AVAHI_SERVER_COLLISION || stack.collision_reported_) {
        return;
    }
    // Another machine answers for this host name. Taking a made-up name instead would announce
    // this workstation under a host its peers cannot tell from a stranger's.
    stack.collision_reported_ = true;
    domain::log::warn(kTarget,
                      "another machine on the network uses this host name; this workstation "
                      "stays unannounced",
                      {{"host", stack.host_ + ".local"}});
    if (stack.collided_) {
        stack.collided_();
    }
}

void DnsSdStack::stop() {
    if (running_) {
        avahi_threaded_poll_stop(poll_);
        running_ = false;
    }
}

DnsSdStack::~DnsSdStack() {
    stop();
    if (server_ != nullptr) {
        avahi_server_free(server_);
    }
    if (poll_ != nullptr) {
        avahi_threaded_poll_free(poll_);
    }
}

DnsSdStack::Hold::Hold(DnsSdStack& held) : stack(held) {
    avahi_threaded_poll_lock(stack.poll_);
}

DnsSdStack::Hold::~Hold() {
    avahi_threaded_poll_unlock(stack.poll_);
}

}  // namespace velmarin::infra

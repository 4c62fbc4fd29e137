#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct AvahiServer;
struct AvahiThreadedPoll;

namespace velmarin::infra {

// One embedded DNS-SD stack: the library's responder with a thread of its own that runs every
// callback. Nothing of a DNS-SD daemon on the machine or of D-Bus is used; each announcement and
// each browse has a stack of its own.
class DnsSdStack {
  public:
    // A stack that announces under `host` (".local" is added) and publishes the machine's
    // addresses under it; without a host it publishes nothing at all, so a browse never contends
    // with an announcement. Fails with the library's text.
    //
    // When another machine turns out to answer for the host, the stack logs one warning and calls
    // `collided` on its thread, with its lock held.
    static std::expected<std::unique_ptr<DnsSdStack>, std::string> start(
        std::optional<std::string> host, std::function<void()> collided = {});

    ~DnsSdStack();
    DnsSdStack(const DnsSdStack&) = delete;
    DnsSdStack& operator=(const DnsSdStack&) = delete;

    // Runs `work` on the stack's server while holding the lock that its thread holds around every
    // callback. Never from inside a callback, which holds it already.
    template <class Work>
    decltype(auto) locked(Work&& work) {
        Hold hold(*this);
        return std::forward<Work>(work)(server_);
    }

    // Ends the stack's thread; once it returns, no callback runs any more and objects made on the
    // server may be freed without the lock. Never from inside a callback.
    void stop();

    AvahiServer* server() const { return server_; }

  private:
    DnsSdStack() = default;

    struct Hold {
        explicit Hold(DnsSdStack& stack);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        DnsSdStack& stack;
    };

    static void on_state(AvahiServer* server, int state, void* self);

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    std::string host_;
    std::function<void()> collided_;
    bool running_ = false;
    bool collision_reported_ = false;
};

// The library's text for one of its error codes.
std::string dns_sd_error(int code);

}  // namespace velmarin::infra

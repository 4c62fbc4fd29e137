#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace velmarin::services {

// Calls a party's share refused lately, for the front end to answer before their bodies come.
// A relay delivery is refused for its sender's share of a queue only once its whole message has
// arrived and been decoded: a client retrying such a call at once, with a new report each time,
// would have the server read and decode some 4 MiB a try for nothing. So the service notes the
// refusal here, keyed by all it was about (the subject of the workstation's token, the method,
// the recipient its request named), with the sentence it was told. For a back-off the gate
// answers that workstation's next calls of the method for the same recipient with the same
// sentence, at the back-off's end, as soon as it reads the recipient: what the client sent
// meanwhile is no more than each stream's window, taken and dropped. A call for another
// recipient, or one whose recipient the gate could not read, goes on as if nothing was refused.
// Past the back-off one call goes on to the service, the others waiting for its verdict; the
// back-off doubles while that one is refused again, up to kLongestBackOff, and is forgotten once
// one is served, or lifted at once when the recipient fetches what the workstation sent. A call
// gone on that ends without a verdict (refused at another bound, reset by its client) holds the
// others no more.
class ShareRefusals {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kFirstBackOff{1'000};
    static constexpr std::chrono::milliseconds kLongestBackOff{4'000};
    // Refusals remembered at once; past them the one refused least lately goes.
    static constexpr std::size_t kRemembered = 4'096;

    // What a refusal was about: the subject of the caller's token, the method (":path") and the
    // workstation its request named, as its device id.
    struct About {
        std::string_view subject;
        std::string_view method;
        std::string_view recipient;
    };

    struct Standing {
        std::string sentence;
        // When the call is answered, and the next one reaches the service again.
        Clock::time_point until;
    };

    // A call let past a back-off on its way to the service: while it lasts, the calls about the
    // same are held (a back-off at most). It ends with the service's verdict, or when it is let
    // go of without one, and then the next call goes on at once.
    class Try {
      public:
        Try() = default;
        Try(Try&& other) noexcept;
        Try& operator=(Try&& other) noexcept;
        Try(const Try&) = delete;
        Try& operator=(const Try&) = delete;
        ~Try();
        // Whether a call was let past a back-off with it.
        explicit operator bool() const { return serial_ != 0; }

      private:
        friend class ShareRefusals;
        using Key = std::tuple<std::string, std::string, std::string>;
        Try(Key key, std::uint64_t serial) : key_(std::move(key)), serial_(serial) {}
        void end();

        Key key_;
        std::uint64_t serial_ = 0;
    };

    struct Asked {
        // The call is answered before its body, with this.
        std::optional<Standing> standing;
        // Or it goes on past a back-off, holding the others until it ends.
        Try going_on;
    };

    // The service refused the call `about` for its caller's share, with `sentence`.
    static void refused(const About& about, std::string sentence,
                        Clock::time_point now = Clock::now());
    // The call `about` was served: its back-off is forgotten.
    static void served(const About& about);
    // `recipient` fetched what `subject` sent it: the next call of `subject`'s for it, of any
    // method, reaches the service at once.
    static void lift(std::string_view subject, std::string_view recipient);
    // Whether the call `about` at `now` is answered before its body, and when. Past the back-off
    // the first call asked about goes on to the service; those asked about while it is under way
    // (for a back-off at most) are answered at its end.
    static Asked ask(const About& about, Clock::time_point now);
};

// The relay's delivery, as the front end reads its ":path".
inline constexpr std::string_view kRelayDeliverPath = "/velmarin.v1.Relay/Deliver";

}  // namespace velmarin::services

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::services {

// Calls a party's share refused lately, for the front end to answer before their bodies come.
// A relay delivery is refused for its sender's share of a queue only once its whole message has
// arrived and been decoded: a client retrying such a call at once, with a new report each time,
// would have the server read and decode some 4 MiB a try for nothing. So the service notes the
// refusal here (the subject of the workstation's token, the method, the sentence it was told),
// and for a back-off the gate answers that workstation's next calls of the method with the same
// sentence as soon as their header blocks arrive, at the back-off's end: what the client sent
// meanwhile is no more than each stream's window, taken and dropped. Past the back-off one call
// goes on to the service, the others waiting for its answer; the back-off doubles while that one
// is refused again, up to kLongestBackOff, and is forgotten once one is served, or lifted at once
// when what the workstation sent is fetched.
// Keyed by method alone, not by recipient (that is in the body): while a workstation is refused,
// its deliveries to another partner wait for the same back-off and are told the same.
class ShareRefusals {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kFirstBackOff{1'000};
    static constexpr std::chrono::milliseconds kLongestBackOff{4'000};
    // Workstations remembered at once; past them the one refused least lately goes.
    static constexpr std::size_t kRemembered = 4'096;

    struct Standing {
        std::string sentence;
        // When the call is answered, and the next one reaches the service again.
        Clock::time_point until;
    };

    // The service refused `subject`'s call of `method` (":path") for its share, with `sentence`.
    static void refused(std::string_view subject, std::string_view method, std::string sentence,
                        Clock::time_point now = Clock::now());
    // A call of `subject`'s `method` was served: its back-off is forgotten.
    static void served(std::string_view subject, std::string_view method);
    // What `subject` sent was fetched: its next call of any method reaches the service at once.
    static void lift(std::string_view subject);
    // Whether `subject`'s call of `method` at `now` is answered before its body, and when. Past
    // the back-off the first call asked about goes on to the service; those asked about while it
    // is under way (for a back-off at most) are answered at its end.
    static std::optional<Standing> ask(std::string_view subject, std::string_view method,
                                       Clock::time_point now);
};

// The relay's delivery, as the front end reads its ":path".
inline constexpr std::string_view kRelayDeliverPath = "/velmarin.v1.Relay/Deliver";

}  // namespace velmarin::services

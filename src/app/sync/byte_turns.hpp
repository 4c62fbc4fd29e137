#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmarin::app {

// A party's work on large messages (a take's pieces, a report's body), by turns with the other
// parties' calls. Each call under way is noted for its party while it runs. Once one large
// message of a party has been worked on, while another party has a call that began within
// kServedNow and is still under way, the party waits as long as that work took before it is
// given its next message: its bytes take at most half of the time while the others are being
// served, and a call another party has just asked goes before the party's next message, never
// behind it. What waits is the party's own call; its client's next bytes wait with it, in the
// transport's window. Alone, or beside calls only held open (a workstation's watch, its relay
// attachment: begun long before), it never waits, so a large upload alone keeps its pace.
class ByteTurns {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Wait = std::function<void(Clock::duration)>;

    // A call begun this lately and still under way is being served now: a quick call's answer
    // or a dictation's decode. One held open longer is waiting for its client, not for the server.
    static constexpr std::chrono::milliseconds kServedNow{1'000};
    // The longest wait after one message, whatever its work took.
    static constexpr std::chrono::milliseconds kLongestWait{50};

    ByteTurns();
    ByteTurns(Now now, Wait wait);
    ByteTurns(const ByteTurns&) = delete;
    ByteTurns& operator=(const ByteTurns&) = delete;

    // A call of a party under way, for as long as it lives.
    class UnderWay {
      public:
        UnderWay() = default;
        UnderWay(UnderWay&& other) noexcept;
        UnderWay& operator=(UnderWay&& other) noexcept;
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        ~UnderWay();

        // `worked` went into one large message of this call's party: its turn is over.
        void worked(Clock::duration worked) const;

      private:
        friend class ByteTurns;
        UnderWay(ByteTurns& turns, std::uint64_t id) : turns_(&turns), id_(id) {}
        ByteTurns* turns_ = nullptr;
        std::uint64_t id_ = 0;
    };

    UnderWay begin(std::string party);

  private:
    struct Call {
        std::string party;
        Clock::time_point began;
    };
    void end(std::uint64_t id);
    void worked(std::uint64_t id, Clock::duration worked);
    // Whether a call of another party than `id`'s began within kServedNow and is under way.
    bool others_served_now(std::uint64_t id);

    Now now_;
    Wait wait_;
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    // By id, so in the order they began.
    std::map<std::uint64_t, Call> under_way_;
};

}  // namespace velmarin::app

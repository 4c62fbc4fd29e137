#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace velmarin::server {

// How much each party of one level holds of something the gate shares (the /64s of a listener,
// the addresses of a /64), and which party gives way first, in logarithmic time: past a shared
// bound, the party holding the most gives way, and a newcomer holding less is never the one
// refused. Each holding has a rank, how readily it gives way (0 first). Among parties holding as
// much, the one whose holding changed least lately goes first, then the one with the holding that
// gives way most readily: a flood of one connection from each of many addresses gives way oldest
// first, and a party that just gave way, or just came (a workstation's new channel among them),
// is the last to give way again.
class PartyTally {
  public:
    static constexpr int kRanks = 4;

    struct Most {
        std::string party;
        int count = 0;
    };

    void add(const std::string& party, int rank);
    // Parties that come to hold nothing are forgotten.
    void remove(const std::string& party, int rank);
    // One of the party's holdings goes from rank `from` to rank `to`.
    void rerank(const std::string& party, int from, int to);
    int of(const std::string& party) const;
    // The party to give way first; none when nobody holds anything.
    std::optional<Most> most() const;
    bool empty() const { return held_.empty(); }

  private:
    struct Held {
        int count = 0;
        std::array<int, kRanks> ranked{};
        // When its holding last grew or shrank, in the order of all such changes.
        std::uint64_t changed = 0;

        int readiest() const;
    };
    struct Order {
        int count;
        int readiest;
        std::uint64_t changed;
        std::string party;

        bool operator<(const Order& other) const;
    };
    static Order order_of(const std::string& party, const Held& held);
    // Takes the party out of the order while `change` alters its holding, and puts it back.
    template <typename Change>
    void update(const std::string& party, Change change);

    std::unordered_map<std::string, Held> held_;
    std::set<Order> order_;
    std::uint64_t changes_ = 0;
};

}  // namespace velmarin::server

/*
 * Shares a limited number of open streams among client addresses, ending one to admit another when
 * a bound is reached. arrive() first loosens places whose firm time has passed, then, if the
 * address or the whole is full, asks giving_way() for a stream to end, and hands back a Place.
 * challenged() firms that place, and destroying it calls leave(). streams_, by_address_,
 * firm_until_ and shares_ describe the same streams and must change together under mutex_.
 */
#include "services/pair_places.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmarin::services {

// Only the object moved to still gives the place back. challenged() uses places_ unchecked, so it
// must not be called on the moved-from one, and the PairPlaces must outlive its places.
PairPlaces::Place::Place(Place&& other) noexcept
    : places_(std::exchange(other.places_, nullptr)), id_(other.id_) {}

PairPlaces::Place::~Place() {
    if (places_ == nullptr) {
        return;
    }
    std::lock_guard lock(places_->mutex_);
    // A stream that gave its place up was taken off already.
    if (auto found = places_->streams_.find(id_); found != places_->streams_.end()) {
        places_->leave(found);
    }
}

void PairPlaces::Place::challenged(Clock::time_point now) {
    std::lock_guard lock(places_->mutex_);
    auto found = places_->streams_.find(id_);
    // The place was given up meanwhile. Ids are not reused, so a late call cannot firm another
    // stream.
    if (found == places_->streams_.end()) {
        return;
    }
    auto& stream = found->second;
    const std::array<std::string, 2> path{stream.network, stream.address};
    auto& held = places_->by_address_.at(stream.address);
    // A repeated challenge only restarts the time. The old key goes before firm_until changes, or
    // it could no longer be found.
    if (stream.firm_until) {
        places_->firm_until_.erase({*stream.firm_until, id_});
    } else {
        places_->shares_.add(path, -1);
        held.loose.erase(id_);
        held.firm.insert(id_);
    }
    stream.firm_until = now + places_->sizes_.typing_time;
    places_->firm_until_.emplace(*stream.firm_until, id_);
}

// Larger than the number of loose exchanges a party can hold, so dividing a total by it yields the
// count. With 32 in all and 4 per address it is 34: two loose and one firm weigh 35 + 35 + 34 =
// 104, and 104 / 34 = 3.
PairPlaces::PairPlaces(Sizes sizes)
    : sizes_(sizes), weight_(static_cast<int>(std::max(sizes.in_all, sizes.per_address)) + 2) {}

void PairPlaces::loosen(Clock::time_point now) {
    // Sorted by end time, so the first one still ahead ends the loop; an end equal to `now` has
    // passed.
    while (!firm_until_.empty() && firm_until_.begin()->first <= now) {
        const auto id = firm_until_.begin()->second;
        firm_until_.erase(firm_until_.begin());
        auto& stream = streams_.at(id);
        stream.firm_until.reset();
        auto& held = by_address_.at(stream.address);
        held.firm.erase(id);
        held.loose.insert(id);
        shares_.add(std::array{stream.network, stream.address}, 1);
    }
}

void PairPlaces::leave(Streams::iterator stream) {
    const auto id = stream->first;
    const auto& leaving = stream->second;
    // Takes off what the stream weighs now, so firm_until must still match what the tally last
    // counted.
    shares_.add(std::array{leaving.network, leaving.address}, -weight_of(leaving));
    if (leaving.firm_until) {
        firm_until_.erase({*leaving.firm_until, id});
    }
    auto held = by_address_.find(leaving.address);
    held->second.loose.erase(id);
    held->second.firm.erase(id);
    if (held->second.size() == 0) {
        by_address_.erase(held);
    }
    // Last, because `leaving` refers into this entry.
    streams_.erase(stream);
}

PairPlaces::Streams::iterator PairPlaces::giving_way(const std::string& address,
                                                     const std::string& network) {
    const auto own = by_address_.find(address);
    const std::size_t held_here = own == by_address_.end() ? 0 : own->second.size();
    // At its own bound only the address itself can make room: ending another's stream would still
    // leave it over.
    if (held_here >= sizes_.per_address) {
        return own->second.loose.empty() ? streams_.end()
                                         : streams_.find(*own->second.loose.begin());
    }
    const std::array<std::string, 2> asker{network, address};
    const std::array<int, 2> counts{shares_.of(std::span(asker).first(1)) / weight_,
                                    static_cast<int>(held_here)};
    // First a party holding more than the newcomer's would, where they differ; then one holding
    // as many, one of whose exchanges is not firm. The newcomer's party is weighed as holding
    // itself and the newcomer, all firm, and a party must weigh more: past `strictly`, by an
    // exchange more.
    for (const bool strictly : {true, false}) {
        std::array<int, app::FairShare<std::string>::kMostLevels> least{};
        for (std::size_t level = 0; level < counts.size(); ++level) {
            // With weight_ 34 and one exchange held, the strict pass sets 34 * 2 + 33 = 101, which
            // three firm ones (102) exceed and two loose ones (70) do not; the second sets 68,
            // which two exceed once one is loose (69).
            least[level] = weight_ * (counts[level] + 1) + (strictly ? weight_ - 1 : 0);
        }
        const auto turn = shares_.giving_way(asker, 0, 1, least);
        if (!turn) {
            continue;
        }
        const auto& held = turn->own ? own->second : by_address_.at(turn->path.back());
        // An exchange not firm before a firm one, the oldest first. The newcomer's own address
        // gives way only on a tie, with one not firm; another party weighing past the newcomer's
        // holds one not firm, or more than the newcomer's would.
        if (!held.loose.empty()) {
            return streams_.find(*held.loose.begin());
        }
        if (!turn->own) {
            return streams_.find(*held.firm.begin());
        }
    }
    return streams_.end();
}

std::expected<PairPlaces::Place, grpc::Status> PairPlaces::arrive(const std::string& address,
                                                                  std::function<void()> end,
                                                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    loosen(now);
    const std::string network = network_of(address);
    const auto own = by_address_.find(address);
    const std::size_t held_here = own == by_address_.end() ? 0 : own->second.size();
    if (held_here >= sizes_.per_address || streams_.size() >= sizes_.in_all) {
        const auto gives_way = giving_way(address, network);
        if (gives_way == streams_.end()) {
            const bool address_full = held_here >= sizes_.per_address;
            return std::unexpected(grpc::Status(
                grpc::StatusCode::RESOURCE_EXHAUSTED,
                "this server already has " +
                    std::to_string(address_full ? sizes_.per_address : sizes_.in_all) +
                    " pairing exchanges open" + (address_full ? " from your address" : "") +
                    ", as many as it takes; try again once one has closed"));
        }
        // Called before leave(), which destroys the function with its stream. It must not come
        // back into this object on the same thread, as mutex_ is held and not recursive.
        gives_way->second.end();
        leave(gives_way);
    }
    const auto id = next_id_++;
    const auto& stream = streams_
                             .emplace(id, Stream{.address = address,
                                                 .network = network,
                                                 .firm_until = std::nullopt,
                                                 .end = std::move(end)})
                             .first->second;
    // Looked up afresh, since leave() may have erased this address's entry and made `own` invalid.
    by_address_[address].loose.insert(id);
    shares_.add(std::array{network, address}, weight_of(stream));
    return Place(*this, id);
}

}  // namespace velmarin::services

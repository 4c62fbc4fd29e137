#include "services/pair_places.hpp"

#include <tuple>
#include <utility>

namespace velmarin::services {

namespace {

std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& of,
                     const std::string& key) {
    const auto found = of.find(key);
    return found == of.end() ? 0 : found->second;
}

}  // namespace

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
    if (auto found = places_->streams_.find(id_); found != places_->streams_.end()) {
        found->second.firm_until = now + places_->sizes_.typing_time;
    }
}

PairPlaces::PairPlaces(Sizes sizes) : sizes_(sizes) {}

void PairPlaces::leave(Streams::iterator stream) {
    for (auto [of, key] : {std::pair{&per_address_, &stream->second.address},
                           std::pair{&per_network_, &stream->second.network}}) {
        auto held = of->find(*key);
        if (--held->second == 0) {
            of->erase(held);
        }
    }
    streams_.erase(stream);
}

PairPlaces::Streams::iterator PairPlaces::giving_way(const std::string& address,
                                                     const std::string& network,
                                                     Clock::time_point now) {
    const auto firm = [now](const Stream& stream) {
        return stream.firm_until && now < *stream.firm_until;
    };
    const std::size_t held_here = count_of(per_address_, address);
    if (held_here >= sizes_.per_address) {
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (it->second.address == address && !firm(it->second)) {
                return it;
            }
        }
        return streams_.end();
    }
    // The newcomer counts in its address's and its /64's holdings.
    const std::size_t own_address = held_here + 1;
    const std::size_t own_network = count_of(per_network_, network) + 1;
    // The heaviest /64, then the heaviest address in it; an exchange not firm before a firm one,
    // the newcomer's own address first, the oldest first.
    using Rank = std::tuple<std::size_t, std::size_t, bool, bool>;
    auto chosen = streams_.end();
    Rank chosen_rank{};
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        const Stream& stream = it->second;
        const bool own = stream.address == address;
        const bool same_network = stream.network == network;
        const std::size_t network_holds =
            same_network ? own_network : per_network_.at(stream.network);
        const std::size_t address_holds = own ? own_address : per_address_.at(stream.address);
        // Weighed against the newcomer where the two differ.
        const auto [holds, asker] = own            ? std::pair{own_address, own_address}
                                    : same_network ? std::pair{address_holds, own_address}
                                                   : std::pair{network_holds, own_network};
        const bool loose = !firm(stream);
        if (holds < asker || (holds == asker && !loose)) {
            continue;
        }
        const Rank rank{network_holds, address_holds, loose, own};
        if (chosen == streams_.end() || rank > chosen_rank) {
            chosen = it;
            chosen_rank = rank;
        }
    }
    return chosen;
}

std::expected<PairPlaces::Place, grpc::Status> PairPlaces::arrive(const std::string& address,
                                                                  std::function<void()> end,
                                                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::string network = network_of(address);
    const std::size_t held_here = count_of(per_address_, address);
    if (held_here >= sizes_.per_address || streams_.size() >= sizes_.in_all) {
        const auto gives_way = giving_way(address, network, now);
        if (gives_way == streams_.end()) {
            const bool address_full = held_here >= sizes_.per_address;
            return std::unexpected(grpc::Status(
                grpc::StatusCode::RESOURCE_EXHAUSTED,
                "this server already has " +
                    std::to_string(address_full ? sizes_.per_address : sizes_.in_all) +
                    " pairing exchanges open" + (address_full ? " from your address" : "") +
                    ", as many as it takes; try again once one has closed"));
        }
        gives_way->second.end();
        leave(gives_way);
    }
    const auto id = next_id_++;
    streams_.emplace(id, Stream{.address = address,
                                .network = network,
                                .firm_until = std::nullopt,
                                .end = std::move(end)});
    ++per_address_[address];
    ++per_network_[network];
    return Place(*this, id);
}

}  // namespace velmarin::services

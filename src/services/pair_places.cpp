#include "services/pair_places.hpp"

#include <utility>

namespace velmarin::services {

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

void PairPlaces::Place::hello() {
    std::lock_guard lock(places_->mutex_);
    if (auto found = places_->streams_.find(id_); found != places_->streams_.end()) {
        found->second.said_hello = true;
    }
}

PairPlaces::PairPlaces(Sizes sizes) : sizes_(sizes) {}

void PairPlaces::leave(std::map<std::uint64_t, Stream>::iterator stream) {
    auto address = per_address_.find(stream->second.address);
    if (--address->second == 0) {
        per_address_.erase(address);
    }
    streams_.erase(stream);
}

std::map<std::uint64_t, PairPlaces::Stream>::iterator PairPlaces::giving_way(
    const std::string& address, std::size_t held_here) {
    if (held_here >= sizes_.per_address) {
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (!it->second.said_hello && it->second.address == address) {
                return it;
            }
        }
        return streams_.end();
    }
    // The newcomer counts in its address's holding.
    auto chosen = streams_.end();
    std::size_t chosen_holds = 0;
    bool chosen_own = false;
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (it->second.said_hello) {
            continue;
        }
        const bool own = it->second.address == address;
        const std::size_t holds = own ? held_here + 1 : per_address_.at(it->second.address);
        // The oldest of each address comes first; a tie goes against the newcomer's own address.
        if (chosen == streams_.end() || holds > chosen_holds ||
            (holds == chosen_holds && own && !chosen_own)) {
            chosen = it;
            chosen_holds = holds;
            chosen_own = own;
        }
    }
    return chosen_holds >= held_here + 1 ? chosen : streams_.end();
}

std::expected<PairPlaces::Place, grpc::Status> PairPlaces::arrive(const std::string& address,
                                                                  std::function<void()> end) {
    std::lock_guard lock(mutex_);
    const auto here = per_address_.find(address);
    const std::size_t held_here = here == per_address_.end() ? 0 : here->second;
    if (held_here >= sizes_.per_address || streams_.size() >= sizes_.in_all) {
        const auto gives_way = giving_way(address, held_here);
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
    streams_.emplace(id, Stream{.address = address, .said_hello = false, .end = std::move(end)});
    ++per_address_[address];
    return Place(*this, id);
}

}  // namespace velmarin::services

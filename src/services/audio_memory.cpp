#include "services/audio_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmarin::services {

namespace {

constexpr std::uint64_t kKib = 1024;

// A float sample of memory, rounded up to whole KiB.
std::uint64_t kib_of(std::uint64_t samples) {
    return (samples * sizeof(float) + kKib - 1) / kKib;
}

}  // namespace

std::uint64_t AudioMemory::bound_for(Memory memory) {
    const bool limited = memory.limit && (memory.machine == 0 || *memory.limit < memory.machine);
    if (!limited) {
        return std::clamp(memory.machine / 4, kLeast, kMost);
    }
    // Past a control group's limit the kernel ends the process, and every dictation with it. The
    // limit counts all the group holds: the speech models resident, their decodes, the formatting
    // runtime (a child in the same group). A quarter leaves the rest to those, as on a machine;
    // the floor must not take it away, so it is at most half the limit (under 1 GiB, 512 MiB of
    // audio beside a speech model is already at the edge).
    const auto least = std::min(kLeast, *memory.limit / 2);
    return std::clamp(*memory.limit / 4, least, kMost);
}

std::uint64_t AudioMemory::physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

AudioMemory::AudioMemory(std::uint64_t bytes) : bound_(bytes), bound_kib_(bytes / kKib) {}

AudioMemory::Dictation AudioMemory::begin(std::string party,
                                          std::function<void(bool finished)> end) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    entries_.emplace(id, Entry{.party = std::move(party),
                               .kib = 0,
                               .finished = false,
                               .gave_way = false,
                               .end = std::move(end)});
    return Dictation(this, id);
}

grpc::Status AudioMemory::refusal() const {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            "this server holds as much dictation audio in memory as it takes (" +
                std::to_string(bound_ >> 20) +
                " MiB), and this workstation's dictations hold the most of it; finish or end one "
                "before sending more"};
}

std::uint64_t AudioMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_kib_ * kKib;
}

AudioMemory::Entries::iterator AudioMemory::newest_of(const std::string& party,
                                                      std::uint64_t asker) {
    // What is still arriving helps nobody yet; what has all arrived waits for its decode.
    for (const bool finished : {false, true}) {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            const auto& entry = it->second;
            if (!entry.gave_way && (entry.kib > 0 || it->first == asker) &&
                entry.finished == finished && entry.party == party) {
                return std::prev(it.base());
            }
        }
    }
    return entries_.end();
}

void AudioMemory::count_out(Entry& entry) {
    const std::array<std::string, 1> path{entry.party};
    share_.add(path, -static_cast<int>(entry.kib));
    held_kib_ -= entry.kib;
    entry.gave_way = true;
}

std::expected<void, grpc::Status> AudioMemory::Dictation::hold(std::uint64_t samples,
                                                               const std::string& party) {
    {
        auto& memory = *memory_;
        std::lock_guard lock(memory.mutex_);
        auto& self = memory.entries_.at(id_);
        if (self.party != party) {
            if (!self.gave_way && self.kib > 0) {
                memory.share_.add(std::array<std::string, 1>{self.party},
                                  -static_cast<int>(self.kib));
                memory.share_.add(std::array<std::string, 1>{party}, static_cast<int>(self.kib));
            }
            self.party = party;
        }
    }
    return hold(samples);
}

std::expected<void, grpc::Status> AudioMemory::Dictation::hold(std::uint64_t samples) {
    auto& memory = *memory_;
    std::lock_guard lock(memory.mutex_);
    auto& self = memory.entries_.at(id_);
    if (self.gave_way) {
        return std::unexpected(memory.refusal());
    }
    const auto kib = kib_of(samples);
    if (kib <= self.kib) {
        return {};
    }
    const std::uint64_t need = kib - self.kib;
    const std::array<std::string, 1> path{self.party};
    // Two parties a KiB or so apart would otherwise each take the other's newest dictation in
    // turn, as the structure's other users would their places.
    constexpr int kMargin = 2;
    while (memory.held_kib_ + need > memory.bound_kib_) {
        const auto turn = memory.share_.giving_way(path, 0, kMargin);
        const auto giver = turn ? memory.newest_of(turn->path.front(), id_) : memory.entries_.end();
        if (giver == memory.entries_.end() || giver->first == id_) {
            // Alone past the bound, or the heaviest's newest: this dictation is refused.
            if (!self.gave_way) {
                memory.count_out(self);
            }
            return std::unexpected(memory.refusal());
        }
        memory.count_out(giver->second);
        giver->second.end(giver->second.finished);
    }
    memory.share_.add(path, static_cast<int>(need));
    memory.held_kib_ += need;
    self.kib = kib;
    return {};
}

void AudioMemory::Dictation::finished() {
    std::lock_guard lock(memory_->mutex_);
    memory_->entries_.at(id_).finished = true;
}

bool AudioMemory::Dictation::gave_way() const {
    std::lock_guard lock(memory_->mutex_);
    return memory_->entries_.at(id_).gave_way;
}

AudioMemory::Dictation::Dictation(Dictation&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), id_(other.id_) {}

AudioMemory::Dictation::~Dictation() {
    if (memory_ != nullptr) {
        memory_->give_back(id_);
    }
}

void AudioMemory::give_back(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    if (!found->second.gave_way) {
        count_out(found->second);
    }
    entries_.erase(found);
}

}  // namespace velmarin::services

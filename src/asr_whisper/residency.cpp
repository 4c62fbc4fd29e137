/*
 * Keeps the table of opened models, keyed by lane target and model, beside the list of targets
 * being served. The two change separately: set_targets touches only the list, remove_target only
 * the entries, and drop_target both. Entries taken out are handed back as shared pointers, so the
 * caller decides when the table's reference to a model ends.
 */
#include "asr_whisper/residency.hpp"

#include <algorithm>
#include <set>

namespace velmarin::asr {

ResidentModel::~ResidentModel() {
    // A state belongs to its context: it goes first.
    states_.clear();
    // The function comes from the runtime, which is still held here because members are destroyed
    // after this body.
    runtime_->functions().free(context_);
}

bool ResidentModels::serves(const domain::LaneTarget& target) const {
    return std::ranges::find(targets_, target) != targets_.end();
}

bool ResidentModels::contains(const domain::LaneTarget& target,
                              const domain::ModelId& model) const {
    return entries_.contains(Key{target, model});
}

ResidentModels::Entry ResidentModels::get(const domain::LaneTarget& target,
                                          const domain::ModelId& model) const {
    const auto found = entries_.find(Key{target, model});
    return found == entries_.end() ? nullptr : found->second;
}

void ResidentModels::insert(const domain::LaneTarget& target, const domain::ModelId& model,
                            Entry entry) {
    entries_.insert_or_assign(Key{target, model}, std::move(entry));
}

std::vector<domain::LaneTarget> ResidentModels::set_targets(
    std::vector<domain::LaneTarget> targets) {
    std::vector<domain::LaneTarget> added;
    for (const auto& target : targets) {
        // Compared with the old list, which is replaced only after the loop: with A, B current and
        // B, C given, C alone is returned. A new target given twice is returned twice.
        if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) {
            added.push_back(target);
        }
    }
    targets_ = std::move(targets);
    return added;
}

std::vector<ResidentModels::Entry> ResidentModels::resident_models() const {
    std::vector<Entry> models;
    std::set<domain::ModelId> seen;
    for (const auto& [key, entry] : entries_) {
        if (seen.insert(key.second).second) {
            models.push_back(entry);
        }
    }
    return models;
}

std::vector<ResidentModels::Entry> ResidentModels::remove_target(const domain::LaneTarget& target) {
    std::vector<Entry> taken;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first.first == target) {
            taken.push_back(std::move(it->second));
            // The entry was moved out first, so erasing its node does not release the model; erase
            // returns the next position, as the old iterator is no longer valid.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::vector<ResidentModels::Entry> ResidentModels::drop_target(const domain::LaneTarget& target) {
    std::erase(targets_, target);
    return remove_target(target);
}

}  // namespace velmarin::asr

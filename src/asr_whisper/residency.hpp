#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "asr_whisper/ffi.hpp"
#include "asr_whisper/kept_states.hpp"
#include "domain/cards.hpp"
#include "domain/identity.hpp"

namespace velmarin::asr {

// One model opened on one lane target, with the working states its decodes keep. Shared by the
// table and the decodes that use it; when the last of them lets go the kept states are freed,
// then the context closes, and the runtime reference goes last.
class ResidentModel {
  public:
    ResidentModel(std::shared_ptr<const WhisperRuntime> runtime, abi::Context* context,
                  domain::ModelFile model)
        : runtime_(std::move(runtime)),
          context_(context),
          model_(std::move(model)),
          states_(runtime_->functions().init_state, runtime_->functions().free_state, context_) {}
    ~ResidentModel();
    ResidentModel(const ResidentModel&) = delete;
    ResidentModel& operator=(const ResidentModel&) = delete;

    abi::Context* context() const { return context_; }
    const domain::ModelFile& model() const { return model_; }
    const std::shared_ptr<const WhisperRuntime>& runtime() const { return runtime_; }
    KeptStates& states() const { return states_; }

  private:
    std::shared_ptr<const WhisperRuntime> runtime_;
    abi::Context* context_;
    domain::ModelFile model_;
    mutable KeptStates states_;
};

// The opened models by lane target and model, and the lane targets the engine serves. Every
// operation is made under the engine's lock "the resident models".
class ResidentModels {
  public:
    using Entry = std::shared_ptr<ResidentModel>;

    explicit ResidentModels(domain::LaneTarget default_target)
        : targets_{std::move(default_target)} {}

    const std::vector<domain::LaneTarget>& targets() const { return targets_; }
    bool serves(const domain::LaneTarget& target) const;
    bool contains(const domain::LaneTarget& target, const domain::ModelId& model) const;
    Entry get(const domain::LaneTarget& target, const domain::ModelId& model) const;
    // Replaces an entry already under that key; the replaced one is released here.
    void insert(const domain::LaneTarget& target, const domain::ModelId& model, Entry entry);
    // The given targets that are new, in the given order; the given list becomes the current one.
    // Entries are left alone: those of a target that left stay until remove_target.
    std::vector<domain::LaneTarget> set_targets(std::vector<domain::LaneTarget> targets);
    // One entry per model id: the first in key order (targets first, then model ids).
    std::vector<Entry> resident_models() const;
    // Takes every entry of that target out of the table.
    std::vector<Entry> remove_target(const domain::LaneTarget& target);
    // Stops serving a target: its entries are taken out and it leaves the target list, so the
    // next set_targets counts it as new again.
    std::vector<Entry> drop_target(const domain::LaneTarget& target);

  private:
    using Key = std::pair<domain::LaneTarget, domain::ModelId>;

    std::vector<domain::LaneTarget> targets_;
    std::map<Key, Entry> entries_;
};

}  // namespace velmarin::asr

#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/asr.hpp"
#include "tests/app/fakes/limited_wait.hpp"

namespace velmarin::app::testing {

// Calls made to fakes, in the order they happened across every fake that shares the log; each
// entry is "<engine>.<operation>" with the argument where one matters, e.g. "a.load processor".
class CallLog {
  public:
    void add(std::string call) {
        {
            std::scoped_lock lock(mutex_);
            calls_.push_back(std::move(call));
        }
        added_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    // The calls that start with the prefix, e.g. "lanes.set_lanes".
    std::vector<std::string> calls_starting(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& call : calls()) {
            if (call.starts_with(prefix)) {
                found.push_back(std::move(call));
            }
        }
        return found;
    }
    void clear() {
        std::scoped_lock lock(mutex_);
        calls_.clear();
    }
    // Blocks until the call has been made at least `times` times, for calls made on other
    // threads; fails the test where it waited when that takes longer than the limit.
    void wait_for(std::string_view call, std::size_t times = 1,
                  std::source_location where = std::source_location::current()) const {
        std::unique_lock lock(mutex_);
        if (!added_.wait_for(lock, kFakeWaitLimit, [&] {
                return static_cast<std::size_t>(std::ranges::count(calls_, call)) >= times;
            })) {
            const auto made = std::ranges::count(calls_, call);
            lock.unlock();
            waited_in_vain("the call \"" + std::string(call) + "\" " + std::to_string(times) +
                               " time(s) (made " + std::to_string(made) + ")",
                           where);
        }
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> calls_;
};

// A speech engine that runs the models of its own engine name, reports the runtime it is given
// and records every call. Set the public fields before handing it out.
class FakeAsrEngine final : public AsrEngine {
  public:
    explicit FakeAsrEngine(std::string name,
                           std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
        : name_(std::move(name)), log_(std::move(log)) {}

    EngineCapabilities caps{.window = std::nullopt,
                            .streaming = true,
                            .language = true,
                            .initial_prompt = true,
                            .beam_search = true,
                            .timestamps = true};
    std::optional<RuntimeInfo> runtime;
    // The targets on which load fails, with the error it answers.
    std::map<domain::LaneTarget, domain::TranscribeError> failing_targets;
    // What transcribe answers; an empty transcript of this engine when unset.
    std::function<std::expected<domain::Transcript, domain::TranscribeError>(const DecodeRequest&)>
        on_transcribe;
    // What make_resident answers; success when unset.
    std::function<std::expected<void, domain::TranscribeError>(const domain::ModelFile&)>
        on_make_resident;

    const std::shared_ptr<CallLog>& log() const { return log_; }

    std::string name() const override { return name_; }
    EngineCapabilities capabilities() const override { return caps; }
    bool can_run(const domain::ModelFile& model) const override {
        log_->add(name_ + ".can_run " + model.id.text());
        return model.engine.text() == name_;
    }
    std::expected<void, domain::TranscribeError> make_resident(
        const domain::ModelFile& model) override {
        log_->add(name_ + ".make_resident " + model.id.text());
        return on_make_resident ? on_make_resident(model)
                                : std::expected<void, domain::TranscribeError>{};
    }
    std::expected<domain::Transcript, domain::TranscribeError> transcribe(
        DecodeRequest request) override {
        log_->add(name_ + ".transcribe " + domain::to_string(request.target));
        if (on_transcribe) {
            return on_transcribe(request);
        }
        return domain::Transcript{.segments = {}, .engine = name_, .backend = "cpu"};
    }
    std::vector<LoadFailure> load(const std::vector<domain::LaneTarget>& targets) override {
        std::vector<LoadFailure> failures;
        for (const auto& target : targets) {
            log_->add(name_ + ".load " + domain::to_string(target));
            if (auto failing = failing_targets.find(target); failing != failing_targets.end()) {
                failures.push_back({target, failing->second});
            }
        }
        return failures;
    }
    void unload(const domain::LaneTarget& card) override {
        log_->add(name_ + ".unload " + domain::to_string(card));
    }
    std::optional<RuntimeInfo> devices() const override { return runtime; }
    std::optional<std::string> backend() const override {
        return runtime ? std::optional(runtime->backend) : std::nullopt;
    }

  private:
    std::string name_;
    std::shared_ptr<CallLog> log_;
};

}  // namespace velmarin::app::testing

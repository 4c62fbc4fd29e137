#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/port/asr.hpp"
#include "fakes/call_log.hpp"

namespace velmarin::fakes {

// A speech engine that decodes nothing. Records "load <target>,..." and "unload <target>";
// reports the devices the test gives and fails a load on the targets the test names.
class FakeAsrEngine : public app::AsrEngine {
  public:
    explicit FakeAsrEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::string name() const override { return std::string(domain::kWhisperEngine); }
    app::EngineCapabilities capabilities() const override { return {}; }
    bool can_run(const domain::ModelFile& model) const override {
        return model.engine.text() == domain::kWhisperEngine;
    }
    std::expected<void, domain::TranscribeError> make_resident(const domain::ModelFile&) override {
        return {};
    }
    std::expected<domain::Transcript, domain::TranscribeError> transcribe(
        app::DecodeRequest) override {
        return std::unexpected(domain::TranscribeError::decode_failed("a fake engine"));
    }

    std::vector<app::LoadFailure> load(const std::vector<domain::LaneTarget>& targets) override {
        std::string call = "load";
        const char* separator = " ";
        std::vector<app::LoadFailure> failures;
        std::lock_guard lock(mutex_);
        for (const auto& target : targets) {
            call += separator + domain::to_string(target);
            separator = ",";
            if (const auto failing = failing_.find(target); failing != failing_.end()) {
                failures.push_back({target, failing->second});
            }
        }
        log_->add(std::move(call));
        return failures;
    }

    void unload(const domain::LaneTarget& card) override {
        log_->add("unload " + domain::to_string(card));
    }

    std::optional<app::RuntimeInfo> devices() const override {
        std::lock_guard lock(mutex_);
        return runtime_;
    }
    std::optional<std::string> backend() const override {
        std::lock_guard lock(mutex_);
        return runtime_ ? std::optional(runtime_->backend) : std::nullopt;
    }

    void set_devices(std::vector<domain::DeviceInfo> devices) {
        std::lock_guard lock(mutex_);
        runtime_ = app::RuntimeInfo{"cuda", std::move(devices)};
    }
    void fail_on(const domain::LaneTarget& target, domain::TranscribeError error) {
        std::lock_guard lock(mutex_);
        failing_.insert_or_assign(target, std::move(error));
    }
    void fail_on_nothing() {
        std::lock_guard lock(mutex_);
        failing_.clear();
    }

  private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    std::optional<app::RuntimeInfo> runtime_;
    std::map<domain::LaneTarget, domain::TranscribeError> failing_;
};

}  // namespace velmarin::fakes

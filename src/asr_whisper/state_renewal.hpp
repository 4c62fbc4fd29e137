#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace velmarin::asr {

class ResidentModel;

// Fresh working states made in the background. A decode whose state cannot serve the next one
// (beam search and a temperature fallback draw from the state's random generator, which the
// runtime seeds only when it makes the state) frees it, and a fresh one is made here once the
// answer is on its way, so that the model's next dictation does not wait for it. A model
// unloaded meanwhile gets none: only a weak reference is queued.
class StateRenewal {
  public:
    StateRenewal();
    // Drops what is still queued and waits for a state being made.
    ~StateRenewal();
    StateRenewal(const StateRenewal&) = delete;
    StateRenewal& operator=(const StateRenewal&) = delete;

    // A fresh state for the model, kept while no more than `lanes` of its states exist.
    void ask(const std::shared_ptr<ResidentModel>& model, std::uint32_t lanes);
    // Waits until every state asked for so far has been made (or not needed).
    void wait_idle();

  private:
    void run(const std::stop_token& stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::deque<std::pair<std::weak_ptr<ResidentModel>, std::uint32_t>> asked_;
    bool busy_ = false;
    std::jthread thread_;
};

}  // namespace velmarin::asr

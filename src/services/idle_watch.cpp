#include "services/idle_watch.hpp"

#include <optional>

namespace velmarin::services {

IdleWatch::IdleWatch(std::chrono::milliseconds limit)
    : limit_(limit), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

IdleWatch::Watched IdleWatch::watch(grpc::ServerContext& context) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    entries_.emplace(id, Entry{.context = &context, .deadline = Clock::now() + limit_});
    ++added_;
    changed_.notify_all();
    return Watched(*this, id);
}

void IdleWatch::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& [id, entry] : entries_) {
            if (entry.cancelled) {
                continue;
            }
            if (entry.deadline <= now) {
                // Under the lock: the call cannot leave the watch, and so end, meanwhile.
                entry.context->TryCancel();
                entry.cancelled = true;
            } else if (!next || entry.deadline < *next) {
                next = entry.deadline;
            }
        }
        // A call's deadline only ever moves later, so only a call that joins may need looking
        // at before the earliest deadline seen here.
        const auto added = added_;
        if (next) {
            changed_.wait_until(lock, stop, *next, [&] { return added_ != added; });
        } else {
            changed_.wait(lock, stop, [&] { return added_ != added; });
        }
    }
}

IdleWatch::Watched::Watched(Watched&& other) noexcept
    : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}

IdleWatch::Watched::~Watched() {
    if (watch_ != nullptr) {
        std::lock_guard lock(watch_->mutex_);
        watch_->entries_.erase(id_);
    }
}

void IdleWatch::Watched::progressed() {
    std::lock_guard lock(watch_->mutex_);
    auto found = watch_->entries_.find(id_);
    if (found != watch_->entries_.end()) {
        found->second.deadline = Clock::now() + watch_->limit_;
    }
}

}  // namespace velmarin::services

/*
 * Keeps the newest bytes of a stream in a bounded string under a mutex, lets a reader wait for the
 * stream's close, and cuts whole lines from such a tail.
 */
#include "llm/output_tail.hpp"

#include <deque>

namespace velmarin::llm {

void OutputTail::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.size() >= capacity_) {
        kept_.assign(bytes.substr(bytes.size() - capacity_));
        return;
    }
    const std::size_t overflow = kept_.size() + bytes.size();
    if (overflow > capacity_) {
        // With a capacity of 8, 6 bytes kept and 5 arriving, 11 - 8 = 3 of the oldest go first.
        kept_.erase(0, overflow - capacity_);
    }
    kept_.append(bytes);
}

void OutputTail::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    closed_changed_.notify_all();
}

std::string OutputTail::text_after_close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups and returns at once when the stream closed before
    // the call.
    closed_changed_.wait_for(lock, limit, [this] { return closed_; });
    return kept_;
}

std::string OutputTail::text() {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::string last_lines(std::string_view tail, std::size_t count) {
    std::deque<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < tail.size()) {
        auto end = tail.find('\n', begin);
        if (end == std::string_view::npos) {
            end = tail.size();
        }
        auto line = tail.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        begin = end + 1;
    }
    // Empty lines were dropped above, so they do not use up the count.
    while (lines.size() > count) {
        lines.pop_front();
    }
    std::string text;
    for (const auto& line : lines) {
        text += (text.empty() ? "" : "\n") + std::string(line);
    }
    return text;
}

}  // namespace velmarin::llm

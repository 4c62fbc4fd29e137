#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace velmarin::llm {

// The last bytes a child wrote to one of its streams, kept by the thread that reads the stream
// so the child never blocks on a full pipe, and read by whoever needs the child's own reason.
class OutputTail {
  public:
    explicit OutputTail(std::size_t capacity) : capacity_(capacity) {}

    void append(std::string_view bytes);
    // The stream has closed: everything the child wrote is in.
    void close();
    // The kept bytes, once the stream has closed or `limit` has passed.
    std::string text_after_close(std::chrono::milliseconds limit);
    std::string text();

  private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable closed_changed_;
    std::string kept_;
    bool closed_ = false;
};

// The last `count` lines of a tail that are not empty, joined by line feeds.
std::string last_lines(std::string_view tail, std::size_t count);

}  // namespace velmarin::llm

#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "velmarin/v1/transcription.pb.h"

namespace velmarin::services {

// The audio of one call while it streams in. It grows in fixed blocks, so an hour of audio never
// sits in memory twice (as a growing vector does while it reallocates), and is gathered into one
// buffer of exactly the right size at the end, each block freed as soon as it is copied. Each
// block is mapped on its own: the allocator would serve blocks from its heap once a call has
// freed some, and keep their pages after they are freed, until the last one goes.
class SampleBuffer {
  public:
    static constexpr std::size_t kBlockSamples = 1 << 20;  // 4 MiB of floats

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(v1::AudioFormat::Encoding encoding, std::string_view data);
    // Hands the samples over in one buffer and leaves this one empty.
    std::vector<float> take();

  private:
    struct Unmap {
        void operator()(float* block) const;
    };
    using Block = std::unique_ptr<float[], Unmap>;
    static Block map_block();

    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace velmarin::services

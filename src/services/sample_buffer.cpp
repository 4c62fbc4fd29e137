#include "services/sample_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "services/transcription_audio.hpp"

namespace velmarin::services {

void SampleBuffer::append(v1::AudioFormat::Encoding encoding, std::string_view data) {
    std::vector<float> converted;
    converted.reserve(chunk_samples(encoding, data.size()));
    append_samples(encoding, data, converted);
    std::size_t done = 0;
    while (done < converted.size()) {
        const auto offset = size_ % kBlockSamples;
        if (offset == 0) {
            blocks_.push_back(std::make_unique_for_overwrite<float[]>(kBlockSamples));
        }
        const auto n = std::min(kBlockSamples - offset, converted.size() - done);
        std::memcpy(blocks_.back().get() + offset, converted.data() + done, n * sizeof(float));
        done += n;
        size_ += n;
    }
}

std::vector<float> SampleBuffer::take() {
    std::vector<float> out(size_);
    std::size_t done = 0;
    for (auto& block : blocks_) {
        const auto n = std::min(kBlockSamples, size_ - done);
        std::memcpy(out.data() + done, block.get(), n * sizeof(float));
        block.reset();
        done += n;
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

}  // namespace velmarin::services

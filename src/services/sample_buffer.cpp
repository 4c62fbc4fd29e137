/*
 * Gathers streamed audio as float samples in anonymous memory maps of kBlockSamples each. append
 * converts a chunk and spreads it over the blocks; take copies them out in order and resets the
 * buffer for reuse. Between calls size_ counts the samples held, and every block but the last is
 * full, so size_ alone tells where the next sample goes.
 */
#include "services/sample_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "services/transcription_audio.hpp"

namespace velmarin::services {

void SampleBuffer::Unmap::operator()(float* block) const {
    ::munmap(block, kBlockSamples * sizeof(float));
}

SampleBuffer::Block SampleBuffer::map_block() {
    void* block = ::mmap(nullptr, kBlockSamples * sizeof(float), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return Block(static_cast<float*>(block));
}

void SampleBuffer::append(v1::AudioFormat::Encoding encoding, std::string_view data) {
    std::vector<float> converted;
    converted.reserve(chunk_samples(encoding, data.size()));
    append_samples(encoding, data, converted);
    std::size_t done = 0;
    while (done < converted.size()) {
        const auto offset = size_ % kBlockSamples;
        if (offset == 0) {
            blocks_.push_back(map_block());
        }
        // With 1,048,570 samples held and 10 arriving, 6 fill the last block and the next round
        // maps a new one for the other 4.
        const auto n = std::min(kBlockSamples - offset, converted.size() - done);
        std::memcpy(blocks_.back().get() + offset, converted.data() + done, n * sizeof(float));
        done += n;
        size_ += n;
    }
}

std::vector<float> SampleBuffer::take() {
    // Reserved, not sized: a sized vector would zero, and so touch, all of its memory before the
    // first block could be copied and freed.
    std::vector<float> out;
    out.reserve(size_);
    for (auto& block : blocks_) {
        // The last block may be part full: of 1,500,000 samples it gives 451,424.
        const auto n = std::min(kBlockSamples, size_ - out.size());
        out.insert(out.end(), block.get(), block.get() + n);
        block.reset();
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

}  // namespace velmarin::services

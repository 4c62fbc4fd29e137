#include "services/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace velmarin;
using v1::AudioFormat;

// This process's resident memory or its high-water mark ("VmRSS" or "VmHWM"), in bytes.
std::uint64_t own_memory(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            std::istringstream fields(line.substr(field.size() + 1));
            std::uint64_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// Appends that many 16-bit samples (a multiple of 4096) in chunks of 4096.
void fill(services::SampleBuffer& buffer, std::size_t samples) {
    const std::string chunk(8192, '\x01');
    for (std::size_t done = 0; done < samples; done += chunk.size() / 2) {
        buffer.append(AudioFormat::ENCODING_PCM_S16LE, chunk);
    }
}

TEST(SampleBuffer, GatheringTheSamplesNeverHoldsThemTwice) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer keeps a shadow of every byte written, several times its size, in the same
    // resident memory, so the high-water mark no longer shows what the buffer held.
    GTEST_SKIP() << "resident memory includes ThreadSanitizer's shadow";
#endif
    // A call before this one: the blocks it freed set how the allocator serves the next ones.
    {
        services::SampleBuffer earlier;
        fill(earlier, services::SampleBuffer::kBlockSamples * 2);
        earlier.take();
    }
    services::SampleBuffer buffer;
    constexpr std::size_t samples = services::SampleBuffer::kBlockSamples * 16;  // 64 MiB
    fill(buffer, samples);
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5\n";  // the high-water mark starts again from here
    }
    const auto held = own_memory("VmRSS");
    ASSERT_GT(held, 0u);

    const auto taken = buffer.take();

    ASSERT_EQ(taken.size(), samples);
    EXPECT_LT(own_memory("VmHWM") - held, samples * sizeof(float) / 4)
        << "the samples sat in memory twice while they were gathered";
}

}  // namespace

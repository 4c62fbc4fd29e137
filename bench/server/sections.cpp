#include "sections.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmarin::bench {

double median(std::vector<double> values) {
    if (values.empty()) {
        throw std::logic_error("the median of nothing");
    }
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::filesystem::path write_model(const std::filesystem::path& dir, const std::string& id,
                                  const testing::TinyWhisperShape& shape) {
    std::filesystem::create_directories(dir);
    const auto path = dir / ("ggml-" + id + ".bin");
    testing::write_tiny_whisper_model(path, shape);
    return path;
}

}  // namespace velmarin::bench

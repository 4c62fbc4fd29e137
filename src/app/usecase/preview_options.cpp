#include "app/usecase/preview_options.hpp"

#include <algorithm>

namespace velmarin::app {

domain::TranscriptionOptions preview_options(domain::TranscriptionOptions asked) {
    const domain::TranscriptionOptions standard;
    asked.beam_size = std::min(asked.beam_size, standard.beam_size);
    asked.max_context = std::min(asked.max_context, standard.max_context);
    // A window falls back when its entropy is below the threshold: the higher, the more often.
    asked.entropy_threshold = std::min(asked.entropy_threshold, standard.entropy_threshold);
    return asked;
}

}  // namespace velmarin::app

/*
 * Names decode options and lists those an engine would ignore, by setting its capabilities against
 * what the decode asks for.
 */
#include "app/port/asr.hpp"

namespace velmarin::app {

std::string_view to_string(UnsupportedOption option) {
    switch (option) {
        case UnsupportedOption::Language:
            return "Language";
        case UnsupportedOption::InitialPrompt:
            return "InitialPrompt";
        case UnsupportedOption::BeamSearch:
            return "BeamSearch";
        case UnsupportedOption::Timestamps:
            return "Timestamps";
    }
    // Reached only by a value outside the enumeration; without it such a call would run off the
    // end.
    return "Timestamps";
}

std::vector<UnsupportedOption> unsupported_options(const EngineCapabilities& capabilities,
                                                   const domain::TranscriptionOptions& options) {
    std::vector<UnsupportedOption> ignored;
    if (!capabilities.language && options.language.has_value()) {
        ignored.push_back(UnsupportedOption::Language);
    }
    if (!capabilities.initial_prompt && options.initial_prompt.has_value()) {
        ignored.push_back(UnsupportedOption::InitialPrompt);
    }
    // A width of 1 asks for no beam search, so listing starts at 2.
    if (!capabilities.beam_search && options.beam_size > 1) {
        ignored.push_back(UnsupportedOption::BeamSearch);
    }
    // The option is a negative: a decode that leaves no_timestamps false wants timestamps.
    if (!capabilities.timestamps && !options.no_timestamps) {
        ignored.push_back(UnsupportedOption::Timestamps);
    }
    return ignored;
}

}  // namespace velmarin::app

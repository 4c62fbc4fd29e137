#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmarin::asr {

// The file beside libwhisper.so in which setup's build records that the library reseeds every
// decoder's random generator at every call (scripts/whisper-decoder-rng.patch): the library's
// sha256 and name, as sha256sum writes them.
inline constexpr std::string_view kReseedingRecord = "reseeded-decoders.sha256";

// What a working state kept after a decode may serve. As released, whisper.cpp seeds its first
// decoder's random generator once, when the state is made, and beam search and a fall back to
// sampling draw from it: on such a runtime a state that served either would give the next
// dictation another text than a fresh state. Greedy decoding without a fall back draws nothing.
enum class KeptStateRule { AnyDecode, GreedyWithoutFallback };

struct KeptStateReuse {
    KeptStateRule rule = KeptStateRule::GreedyWithoutFallback;
    std::string why;  // for the start-up log
};

// By the record beside the build directory's libwhisper.so: any decode when it names that very
// file (a library copied or rebuilt without its record, or a record left beside another library,
// does not), greedy decodes without a fall back otherwise.
KeptStateReuse kept_state_reuse(const std::filesystem::path& build_dir);

// The file's sha256 in lowercase hex, or why it could not be read.
std::expected<std::string, std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace velmarin::asr

#include "app/host/memory_limit.hpp"

#include <charconv>

#include "app/host/cgroups.hpp"

namespace velmarin::app {
namespace {

// At or past this, a v1 limit is none: no machine holds 4 EiB, and the figure v1 shows for no
// limit depends on the page size.
constexpr std::uint64_t kNoV1Limit = std::uint64_t{1} << 62;

std::optional<std::uint64_t> bytes_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> limit_of_memory_max(std::string_view text) {
    return bytes_of(text);  // "max" is no number
}

std::optional<std::uint64_t> limit_of_memory_v1(std::string_view text) {
    const auto bytes = bytes_of(text);
    if (!bytes || *bytes >= kNoV1Limit) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::uint64_t> memory_limit_of(const std::filesystem::path& proc) {
    std::optional<std::uint64_t> tightest;
    for (const auto& group : cgroups_of(proc, "memory")) {
        const auto limit =
            group.v2 ? limit_of_memory_max(first_line(group.dir / "memory.max"))
                     : limit_of_memory_v1(first_line(group.dir / "memory.limit_in_bytes"));
        if (limit && (!tightest || *limit < *tightest)) {
            tightest = limit;
        }
    }
    return tightest;
}

}  // namespace velmarin::app

#include "services/mapping.hpp"

#include "domain/identity.hpp"

namespace velmarin::services {

std::int64_t whole_ms(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

v1::Token token_message(const domain::TranscriptToken& token) {
    v1::Token message;
    message.set_text(token.text);  // bytes on the wire: kept exactly, half characters included
    message.set_probability(token.probability);
    return message;
}

v1::Segment segment_message(const domain::TranscriptSegment& segment) {
    v1::Segment message;
    message.set_start_ms(whole_ms(segment.start));
    message.set_end_ms(whole_ms(segment.end));
    message.set_text(valid_utf8(segment.text));
    message.mutable_tokens()->Reserve(static_cast<int>(segment.tokens.size()));
    for (const auto& token : segment.tokens) {
        *message.add_tokens() = token_message(token);
    }
    return message;
}

std::string valid_utf8(std::string_view text) {
    if (domain::is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        // Take the longest valid sequence starting here; anything else is one replacement.
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
            if (domain::is_valid_utf8(text.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace velmarin::services

#include "services/mapping.hpp"

#include "domain/utf8.hpp"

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
    // Protocol strings must be valid UTF-8 or the client rejects the whole message.
    message.set_text(domain::lossy_utf8(segment.text));
    message.mutable_tokens()->Reserve(static_cast<int>(segment.tokens.size()));
    for (const auto& token : segment.tokens) {
        *message.add_tokens() = token_message(token);
    }
    return message;
}

}  // namespace velmarin::services

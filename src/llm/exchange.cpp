/*
 * Builds the JSON request for a chat completion and turns the HTTP status and raw bytes of the
 * answer into either a completion or a typed error. JSON text from both directions goes through
 * one bounded parser, which checks syntax and depth in a first pass and builds the value only in a
 * second. A refusal that speaks of the context size becomes its own error with the number of
 * tokens needed, so callers can tell it from other failures. No state is kept between calls.
 */
#include "llm/exchange.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "domain/http_status.hpp"
#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"

namespace velmarin::llm {

namespace {

using Json = nlohmann::json;

// "503 Service Unavailable"; a code without a standard phrase gets a placeholder in its place.
std::string status_with_phrase(long status) {
    // The range is checked before narrowing to int, so a status outside 0 to 999 skips the lookup
    // and gets the placeholder, as in "1200 <unknown status code>".
    const auto phrase = status >= 0 && status < 1000
                            ? domain::http_reason_phrase(static_cast<int>(status))
                            : std::string_view();
    return std::to_string(status) + " " +
           std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Checks syntax and nesting before anything is built: the library's own parser recurses
// without a bound when writing back, and its error texts quote the input.
class DepthCheck final : public nlohmann::json_sax<Json> {
  public:
    // Set by the callback that stops the parse, and empty as long as nothing was refused.
    std::optional<std::string> error;

    // Returning true tells the parser to go on; the scalar callbacks ignore their values because
    // only syntax and depth matter here.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // The library's message and exception are left unused since they can quote the input; only the
    // byte position is kept.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error = "invalid JSON at byte " + std::to_string(position);
        return false;
    }

  private:
    bool enter() {
        // Arrays and objects share one counter, raised before the comparison: 256 open levels pass
        // and the 257th opening bracket stops the parse.
        if (++depth_ > kMaxJsonDepth) {
            error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

// The text parsed as one JSON value; the error names a position or the nesting, never the text.
std::expected<Json, std::string> parse_bounded(std::string_view text) {
    DepthCheck check;
    // The last argument makes the parse strict, so anything but whitespace after the first value
    // is an error.
    const bool ok = Json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, true);
    if (!ok || check.error) {
        return std::unexpected(check.error.value_or("invalid JSON"));
    }
    // Exceptions are switched off for this second pass; the same text has just passed the check,
    // so its syntax and depth are known to be good.
    return Json::parse(text, nullptr, false);
}

// Keeps the low 32 bits of a non-negative integer, so 4294967301 gives 5. Negative numbers,
// fractions and values of other types give 0, which needed_tokens treats as no figure.
std::uint32_t low_32_bits(const Json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
    return 0;
}

// How many tokens the refused request needed, as the child's reply says it: its
// "n_prompt_tokens", else the N of "request (N tokens)" in its text; else one more than there is.
std::uint32_t needed_tokens(std::string_view body, std::uint32_t available) {
    const auto parsed = parse_bounded(body);
    if (parsed && parsed->is_object()) {
        // The count may sit inside an "error" object or directly at the top level; both shapes are
        // read the same way.
        const Json* error = parsed->contains("error") ? &(*parsed)["error"] : &*parsed;
        if (error->is_object() && error->contains("n_prompt_tokens")) {
            if (const auto n = low_32_bits((*error)["n_prompt_tokens"]); n > 0) {
                return n;
            }
        }
    }
    // Compiled once, on first use. At most nine digits are matched, so the largest figure,
    // 999999999, fits 32 bits and std::stoul cannot overflow.
    static const std::regex figure(R"(request \((\d{1,9}) tokens\))");
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(body.begin(), body.end(), match, figure)) {
        if (const auto n = std::stoul(match[1].str()); n > 0) {
            return static_cast<std::uint32_t>(n);
        }
    }
    // With 4096 available the answer is 4097, the smallest count that would not have fitted; the
    // maximum is returned unchanged because adding one would wrap to 0.
    return available == std::numeric_limits<std::uint32_t>::max() ? available : available + 1;
}

}  // namespace

std::expected<std::string, domain::InstructError> completion_body(
    const app::CompletionRequest& request) {
    auto messages = parse_bounded(request.messages_json);
    if (!messages) {
        return std::unexpected(
            domain::InstructError::failed("messages are not JSON: " + messages.error()));
    }
    Json body = Json::object();
    body["cache_prompt"] = true;
    // Placing the parsed value in the tree, rather than its text, means the client's input cannot
    // close the array and add keys of its own to the request.
    body["messages"] = std::move(*messages);
    if (request.response_format) {
        auto format = parse_bounded(*request.response_format);
        if (!format) {
            return std::unexpected(domain::InstructError::failed(
                "the response format is not JSON: " + format.error()));
        }
        body["response_format"] = std::move(*format);
    }
    if (request.seed) {
        body["seed"] = *request.seed;
    }
    // JSON has no form for NaN or infinity, so such a temperature is sent as null.
    body["temperature"] = std::isfinite(request.temperature)
                              ? Json(static_cast<double>(request.temperature))
                              : Json(nullptr);
    // An object keeps its keys sorted by byte, so this is the order on the wire.
    return body.dump();
}

std::expected<app::Completion, domain::InstructError> read_completion_reply(
    long status, std::string_view raw, std::uint32_t available) {
    // Decoding comes first because the JSON parser refuses malformed UTF-8; one damaged sequence
    // would otherwise lose the whole reply.
    const std::string body = domain::lossy_utf8(raw);
    if (status < 200 || status > 299) {
        const std::string text = domain::ascii_lower(body);
        // The lowered copy serves only this wording test. For "request (5000 tokens) exceeds the
        // available context size" with 4096 available, the error carries 5000 and 4096.
        if (text.find("context") != std::string::npos &&
            (text.find("exceed") != std::string::npos ||
             text.find("larger") != std::string::npos)) {
            return std::unexpected(domain::InstructError::context_too_small(
                needed_tokens(body, available), available));
        }
        // Only the status goes into the message, since the body could repeat text from the
        // request.
        return std::unexpected(domain::InstructError::failed("the instruct server replied " +
                                                             status_with_phrase(status)));
    }
    auto parsed = parse_bounded(body);
    if (!parsed) {
        return std::unexpected(domain::InstructError::failed(
            "the instruct server returned non-JSON: " + parsed.error()));
    }
    const Json& reply = *parsed;
    const Json* content = nullptr;
    // Each level is checked before it is indexed: on a const value, operator[] with a missing key
    // is undefined behaviour. The pointer set below refers into `parsed` and lives no longer than
    // it.
    if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
        !reply["choices"].empty()) {
        const Json& first = reply["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content") && first["message"]["content"].is_string()) {
            content = &first["message"]["content"];
        }
    }
    // An empty string as content still counts as a completion; only a missing or non-string one
    // ends here.
    if (content == nullptr) {
        return std::unexpected(
            domain::InstructError::failed("the instruct server returned no completion"));
    }
    app::Completion completion{.content = content->get<std::string>()};
    // Having content proves that `reply` is an object. Usage is optional, and a count that is
    // absent leaves the field as Completion initialises it.
    if (reply.contains("usage") && reply["usage"].is_object()) {
        const Json& usage = reply["usage"];
        if (usage.contains("prompt_tokens")) {
            completion.prompt_tokens = low_32_bits(usage["prompt_tokens"]);
        }
        if (usage.contains("completion_tokens")) {
            completion.completion_tokens = low_32_bits(usage["completion_tokens"]);
        }
    }
    return completion;
}

}  // namespace velmarin::llm

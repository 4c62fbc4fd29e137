/*
 * Checks both halves of the talk with the instruct server: a completion request becomes a JSON
 * body, and a status with a body becomes either a completion or an error. Everything here works on
 * strings, without a process or a socket. The client's messages and the server's replies can hold
 * patient text, so the failures are checked for naming a cause and a position but not the text
 * itself. The context size handed to the reading half matters when the server refuses a prompt as
 * too long.
 */
#include "llm/exchange.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velmarin::llm {
namespace {

// The temperature 0.5 is exact in binary, so the expected bodies can show it as 0.5 without a tail
// of digits.
app::CompletionRequest request(std::string messages) {
    return {
        .model = domain::ModelId("m"), .messages_json = std::move(messages), .temperature = 0.5F};
}

// Gives valid JSON of exactly the asked depth, for example "[[]]" for 2, so a refusal can come
// from the depth alone.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The keys are given out of order and with spaces on purpose: "role" comes before "content" in the
// input and after it in the body. The inner objects are sorted too, so the client's text is parsed
// and written anew, not pasted in.
TEST(CompletionBody, KeysComeInByteOrderAndTheClientsJsonIsWrittenBack) {
    auto r = request(R"([ {"role": "user", "content": "Befund"} ])");
    r.response_format = R"({"type": "json_object"})";
    r.seed = 7;
    const auto body = completion_body(r);
    ASSERT_TRUE(body) << domain::to_string(body.error());
    EXPECT_EQ(*body, R"({"cache_prompt":true,"messages":[{"content":"Befund","role":"user"}],)"
                     R"("response_format":{"type":"json_object"},"seed":7,"temperature":0.5})");
}

TEST(CompletionBody, LeavesOutWhatWasNotAskedAndWritesNonFiniteTemperatureAsNull) {
    auto r = request("[]");
    // JSON has no notation for NaN, so the number must be replaced for the body to stay valid.
    r.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(completion_body(r).value(),
              R"({"cache_prompt":true,"messages":[],"temperature":null})");
    r.temperature = 0.0F;
    EXPECT_EQ(completion_body(r).value(),
              R"({"cache_prompt":true,"messages":[],"temperature":0.0})");
}

// The shape of the messages is not checked here; being valid JSON is enough.
TEST(CompletionBody, AnyJsonValueIsAcceptedAsMessages) {
    EXPECT_TRUE(completion_body(request(R"("just a string")")));
    EXPECT_TRUE(completion_body(request("42")));
}

// The cases cover a cut-off string, text after a complete value, empty input, a byte that is not
// UTF-8 and too deep nesting. The last two have valid messages, so the error must name the
// response format instead.
TEST(CompletionBody, RefusesWhatIsNotJsonWithoutQuotingIt) {
    const struct {
        std::string messages;
        std::optional<std::string> format;
        std::string cause;
    } cases[] = {
        {R"([{"content": "Patientin Meyer})", std::nullopt,
         "messages are not JSON: invalid JSON at byte"},
        {"[] Patientin", std::nullopt, "messages are not JSON: invalid JSON at byte"},
        {"", std::nullopt, "messages are not JSON: invalid JSON at byte"},
        {"[\"\xff Meyer\"]", std::nullopt, "messages are not JSON: invalid JSON at byte"},
        {nested(kMaxJsonDepth + 1), std::nullopt,
         "messages are not JSON: nested deeper than 256 levels"},
        {"[]", "{Patientin", "the response format is not JSON: invalid JSON at byte"},
        {"[]", nested(300), "the response format is not JSON: nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        auto r = request(c.messages);
        r.response_format = c.format;
        const auto body = completion_body(r);
        ASSERT_FALSE(body) << c.messages;
        EXPECT_EQ(body.error().kind, domain::InstructError::Kind::Failed);
        EXPECT_TRUE(body.error().text.starts_with(c.cause)) << body.error().text;
        EXPECT_EQ(body.error().text.find("Patientin"), std::string::npos) << body.error().text;
        EXPECT_EQ(body.error().text.find("Meyer"), std::string::npos) << body.error().text;
    }
}

// Exactly the limit passes, while one level more is refused in the test above. The messages are
// counted by themselves: the object around them in the body does not use up a level.
TEST(CompletionBody, NestingUpToTheLimitIsWrittenBack) {
    const auto body = completion_body(request(nested(kMaxJsonDepth)));
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(nested(kMaxJsonDepth)), std::string::npos);
}

TEST(CompletionReply, ReadsContentAndUsage) {
    const auto reply = read_completion_reply(
        200,
        R"({"choices":[{"message":{"content":"Befund"}}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
        4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              (app::Completion{.content = "Befund", .prompt_tokens = 12, .completion_tokens = 3}));
}

// Negative, fractional and quoted figures count as zero, and so do missing ones. A count beyond 32
// bits keeps its low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. In no case is the completion
// itself lost.
TEST(CompletionReply, UsageThatIsNotACountGivesZero) {
    const struct {
        std::string usage;
        std::uint32_t prompt;
        std::uint32_t completion;
    } cases[] = {
        {"", 0, 0},
        {R"(,"usage":{"prompt_tokens":-1,"completion_tokens":1.5})", 0, 0},
        {R"(,"usage":{"prompt_tokens":"12"})", 0, 0},
        {R"(,"usage":{"prompt_tokens":4294967297,"completion_tokens":9})", 1, 9},
    };
    for (const auto& c : cases) {
        const auto reply = read_completion_reply(
            200, R"({"choices":[{"message":{"content":""}}])" + c.usage + "}", 4096);
        ASSERT_TRUE(reply) << c.usage;
        EXPECT_EQ(reply->prompt_tokens, c.prompt) << c.usage;
        EXPECT_EQ(reply->completion_tokens, c.completion) << c.usage;
    }
}

// Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8. The literals are
// split before the b because it would otherwise be read as another digit of the hex escape.
TEST(CompletionReply, InvalidUtf8IsReplacedNotRefused) {
    const auto reply = read_completion_reply(200,
                                             "{\"choices\":[{\"message\":{\"content\":\"a\xff\xfe"
                                             "b\"}}]}",
                                             4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content,
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
}

TEST(CompletionReply, RefusalsAndNonsenseBecomeFailuresThatQuoteNothing) {
    const struct {
        long status;
        std::string body;
        std::string cause;
    } cases[] = {
        {503, R"({"error":"Patientin"})", "the instruct server replied 503 Service Unavailable"},
        {500, "", "the instruct server replied 500 Internal Server Error"},
        {599, "", "the instruct server replied 599 <unknown status code>"},
        {425, "", "the instruct server replied 425 Too Early"},
        {200, "<html>Patientin</html>",
         "the instruct server returned non-JSON: invalid JSON at byte 1"},
        {200, R"({"choices":[]})", "the instruct server returned no completion"},
        {200, R"({"choices":[{"message":{"content":7}}]})",
         "the instruct server returned no completion"},
        {200, R"({"choices":[{"message":{}}]})", "the instruct server returned no completion"},
        {200, R"(["Patientin"])", "the instruct server returned no completion"},
        {200, nested(kMaxJsonDepth + 1),
         "the instruct server returned non-JSON: nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        const auto reply = read_completion_reply(c.status, c.body, 4096);
        ASSERT_FALSE(reply) << c.body;
        EXPECT_EQ(reply.error().kind, domain::InstructError::Kind::Failed) << c.body;
        // The whole text is compared, not its beginning, so a quoted piece of the body would fail
        // the test.
        EXPECT_EQ(reply.error().text, c.cause) << c.body;
    }
}

// The need comes from n_prompt_tokens, or else from the figure before "tokens" in the message.
// With neither, or with a count of 0, it is the context plus one, 4096 + 1 = 4097, the least that
// can have been too much. The third body is not JSON and is in capitals, so the words are looked
// for in the raw text without regard to case.
TEST(CompletionReply, AnOverflowCarriesTheRealNeed) {
    const struct {
        std::string body;
        std::uint32_t needed;
    } cases[] = {
        {R"({"error":{"code":400,"message":"the request exceeds the available context size","n_prompt_tokens":5000,"n_ctx":4096}})",
         5000},
        {R"({"error":{"message":"Context size has been exceeded: request (6100 tokens) is larger"}})",
         6100},
        {"the CONTEXT is too LARGER", 4097},
        {R"({"error":{"message":"context exceeded","n_prompt_tokens":0}})", 4097},
    };
    for (const auto& c : cases) {
        const auto reply = read_completion_reply(400, c.body, 4096);
        ASSERT_FALSE(reply) << c.body;
        EXPECT_EQ(reply.error(), domain::InstructError::context_too_small(c.needed, 4096))
            << c.body;
    }
}

// The words for an overflow count only with a failing status; a model may well write them in its
// answer.
TEST(CompletionReply, TheSameWordsWithSuccessAreACompletion) {
    const auto reply = read_completion_reply(
        200, R"({"choices":[{"message":{"content":"context exceeded"}}]})", 4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content, "context exceeded");
}

}  // namespace
}  // namespace velmarin::llm

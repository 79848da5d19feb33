// Ollama chat bodies built from the neutral request, and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/ollama/request.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core::providers {
namespace ollama_request_test {

using njson = nlohmann::json;

// Turns neutral completion requests into Ollama chat bodies and compares them with literal JSON or
// with the text of the CompletionError thrown instead. The first test follows the scalar settings,
// which are split between the top level of the body and its "options" object. The second follows
// the history, where one neutral message may become several Ollama messages, and then the content
// kinds that are refused. request_body does the work in both, and its flag becomes the "stream"
// key.
TEST(OllamaRequest, options_think_and_keep_alive) {
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(Message::user("hi"));
    r.temperature = 0.7;
    r.max_tokens = 512;
    // Extra parameters win over the request's own fields, so temperature ends as 0.2 and not 0.7.
    // think and keep_alive are lifted to the top level, with "HIGH" lowered to "high"; top_k lands
    // in options beside num_predict, which comes from max_tokens.
    r.additional_params = Value::parse(R"({"top_k":4,"temperature":0.2,"think":"HIGH","keep_alive":"5m"})");
    EXPECT_EQ(ollama::request_body("qwen3", r, false),
              R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}],"stream":false,"think":"high","keep_alive":"5m",)"
              R"("options":{"num_predict":512,"temperature":0.2,"top_k":4}})");

    // These rows reuse r, so 512 and 0.7 still apply; parameters that are not an object, such as
    // [1] or null, add nothing to them. In the row where both settings are wrong, the error names
    // think.
    struct Case {
        const char* params;
        const char* expect;  // a body fragment or the error text
    } cases[] = {
        {R"({"think":false})", R"("think":false)"},
        {R"({"think":null})", "RequestError: `think` must be a 'low', 'medium', 'high', 'max' or bool"},
        {R"({"think":"none"})", "RequestError: `think` must be a 'low', 'medium', 'high', 'max' or bool"},
        {R"({"think":3,"keep_alive":5})", "RequestError: `think` must be a 'low', 'medium', 'high', 'max' or bool"},
        {R"({"keep_alive":5})", "RequestError: `keep_alive` must be a string"},
        {"[1]", R"("options":{"num_predict":512,"temperature":0.7})"},
        {"null", R"("options":{"num_predict":512,"temperature":0.7})"},
    };
    for (const auto& c : cases) {
        r.additional_params = Value::parse(c.params);
        std::string got;
        try {
            got = ollama::request_body("qwen3", r, true);
        } catch (const CompletionError& e) {
            got = e.what();
        }
        // got holds either the body or the error text, so one search serves both kinds of row.
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.params << " -> " << got;
    }
    kiln_core::CompletionRequest bare;
    // An empty preamble is still a preamble and yields a system message with empty content. The
    // request's model takes precedence over the argument.
    bare.preamble = "";
    bare.model = "override";
    EXPECT_EQ(ollama::request_body("qwen3", bare, false),
              R"({"model":"override","messages":[{"role":"system","content":""}],"stream":false,"options":{}})");
}

TEST(OllamaRequest, messages_split_and_convert) {
    kiln_core::CompletionRequest r;
    auto call = AssistantContent::tool_call("c1", "lookup", Value::parse(R"({"b":1,"a":2})"));
    // The two texts are joined by a space into "x y", and the empty reasoning leaves no trace in
    // "thinking".
    r.chat_history.push_back(AssistantMessage{"id", {Reasoning::make("think"), Reasoning::make(""), AssistantContent::text("x"),
                                                     AssistantContent::text("y"), call}});
    kiln_core::Image img{DocumentSourceKind::base64("QUJD"), ImageMediaType::PNG, std::nullopt, std::nullopt};
    // The result has an empty name, yet the body must say "lookup", the name of the call with the
    // same id c1 earlier in the history.
    ToolResult tr{ToolCallId::from("c1"), std::nullopt, "", {ToolResultContent::text("t"), ToolResultContent::json(Value::parse(R"({"k":1})"))}};
    // The tool result cuts this message in three: "a b" with the image, then the tool message,
    // then "c". With the assistant message that makes four.
    r.chat_history.push_back(UserMessage{{UserContent::text("a"), img, UserContent::text("b"), tr, UserContent::text("c")}});
    r.tools.push_back(kiln_core::ToolDefinition{"lookup", "d", Value::parse(R"({"type":"object"})")});
    r.tool_choice = kiln_core::ToolChoice{};
    // The capture has to exist before request_body runs, because the warning is logged during that
    // call. A tool choice is reported once and does not fail the request.
    test::LogCapture logs;
    // Parsing into njson sorts the keys, so the dumps below are alphabetical and do not pin the
    // order on the wire.
    const njson body = njson::parse(ollama::request_body("m", r, false));
    EXPECT_EQ(logs.count("WARNING: `tool_choice` not supported for Ollama"), 1u);
    const auto& m = body["messages"];
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].dump(),
              R"({"content":"x y","role":"assistant","thinking":"think","tool_calls":[{"function":{"arguments":{"a":2,"b":1},"name":"lookup"},"type":"function"}]})");
    EXPECT_EQ(m[1].dump(), R"({"content":"a b","images":["QUJD"],"role":"user"})");
    // Parts of a tool result are joined by a newline, with JSON parts written as text.
    EXPECT_EQ(m[2].dump(), R"({"content":"t\n{\"k\":1}","role":"tool","tool_name":"lookup"})");
    EXPECT_EQ(m[3].dump(), R"({"content":"c","role":"user"})");
    EXPECT_EQ(body["tools"].dump(), R"([{"function":{"description":"d","name":"lookup","parameters":{"type":"object"}},"type":"function"}])");

    using K = DocumentSourceKind;
    // Each part is refused for its source or its kind: images by URL fail where base64 passes,
    // while audio and video fail even as base64.
    const std::pair<UserContent, const char*> refused[] = {
        {kiln_core::Image{K::url("u"), std::nullopt, std::nullopt, std::nullopt}, "Ollama images must be base64 encoded data"},
        {kiln_core::Document{K::url("u"), std::nullopt, std::nullopt}, "Ollama documents must be string or base64 encoded data"},
        {kiln_core::Audio{K::base64("a"), std::nullopt, std::nullopt}, "Ollama does not support audio user content"},
        {kiln_core::Video{K::base64("v"), std::nullopt, std::nullopt}, "Ollama does not support video user content"},
        {ToolResult{ToolCallId::from("c"), std::nullopt, "n", {kiln_core::Image{}}}, "Ollama does not support images in tool results"},
    };
    for (const auto& [part, text] : refused) {
        kiln_core::CompletionRequest bad;
        bad.chat_history.push_back(UserMessage{{part}});
        try {
            ollama::request_body("m", bad, false);
            ADD_FAILURE() << text;
        } catch (const CompletionError& e) {
            // Compares the complete text, so both prefixes are pinned along with the reason.
            EXPECT_EQ(std::string(e.what()), std::string("RequestError: Message conversion error: ") + text);
        }
    }
    // An image is refused in assistant history too; just the exception type is pinned here.
    kiln_core::CompletionRequest image_reply;
    image_reply.chat_history.push_back(AssistantMessage{std::nullopt, {kiln_core::Image{}}});
    EXPECT_THROW(ollama::request_body("m", image_reply, false), CompletionError);
}

}  // namespace
}  // namespace velmora::kiln_core::providers

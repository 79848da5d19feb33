// Chat-completions request bodies: the records, building from the neutral
// request, the output-cap rule, and the schema sanitiser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/openai/request.hpp"
#include "kiln/core/providers/schema.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core::providers {
namespace openai_request_test {

using njson = nlohmann::json;
namespace oa = openai;

// Checks how a neutral request turns into chat-completions JSON and how schemas are rewritten,
// without any network. Most tests go through body_text, which builds the request records and then
// renders them, so conversion errors thrown on the way reach the test's catch block. Results are
// compared as exact text, which works because object keys come out sorted. The later tests call
// the record helpers, the shared tools text and the schema sanitiser directly. Where warnings are
// counted, the log capture is created before the call that writes them.
Value J(const char* text) { return Value::parse(text); }

// The defaults describe a provider that supports tools and schemas, with plain string content
// where possible and no strict tools.
std::string body_text(const kiln_core::CompletionRequest& req, const std::string& model = "gpt-4o",
                      bool as_parts = false, bool strict = false, bool tools_ok = true, bool schema_ok = true) {
    // The record takes its flags in a different order from this function's parameters: strict
    // before as_parts, and schema_ok before tools_ok. All four are bool, so a swap would compile
    // without complaint.
    oa::OpenAIRequestParams p{req, model, strict, as_parts, schema_ok, tools_ok};
    auto built = oa::build_request(p);
    // The text as sent: the tools' shared text put in among the other members.
    return oa::request_body_parts(built, oa::is_openai_reasoning_model(built.model)).text();
}

// Leaves out the preamble, cap and tools, so whatever else shows up in a body was set by the test
// itself.
kiln_core::CompletionRequest one_user(std::string text) {
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(Message::user(text));
    return r;
}

TEST(OpenAIRequest, worked_request_has_sorted_keys_and_the_wire_shapes) {
    kiln_core::CompletionRequest r;
    r.preamble = "P";
    r.chat_history.push_back(Message::user("U"));
    r.tools.push_back(kiln_core::ToolDefinition{"add", "adds", J(R"({"type":"object"})")});
    r.tool_choice = kiln_core::ToolChoice{kiln_core::ToolChoice::Kind::Required, {}};
    r.temperature = 0.2;
    r.max_tokens = 512;
    // The whole body is pinned once here, so a change in key order, in the wrapping of a tool or
    // in the shape of the system message shows up even where other tests look at single members.
    EXPECT_EQ(body_text(r),
              R"({"max_tokens":512,"messages":[{"content":[{"text":"P","type":"text"}],"role":"system"},)"
              R"({"content":"U","role":"user"}],"model":"gpt-4o","temperature":0.2,"tool_choice":"required",)"
              R"("tools":[{"function":{"description":"adds","name":"add","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(OpenAIRequest, output_cap_name_follows_the_model_and_params) {
    // The near misses carry the weight. The name o10 counts but o1x does not, so matching the
    // prefix o1 is not enough; gpt-6 counts but gpt-10 does not, so neither is comparing the
    // number with 5.
    struct Case {
        const char* model;
        bool reasoning;
    } cases[] = {{"gpt-5", true},    {"gpt-5-mini", true}, {"gpt-5.1", true}, {"gpt-6", true},   {"o1", true},
                 {"o3-mini", true},  {"o4-mini", true},    {"o10", true},     {"gpt-4o", false}, {"gpt-4.1", false},
                 {"gpt-10", false},  {"o1x", false},       {"gpt5", false},   {"deepseek-chat", false}};
    for (const auto& c : cases) EXPECT_EQ(oa::is_openai_reasoning_model(c.model), c.reasoning) << c.model;

    auto r = one_user("x");
    r.max_tokens = 1000;
    r.temperature = 0.5;
    const auto reasoning = njson::parse(body_text(r, "o3-mini"));
    // The same typed cap of 1000 changes its name with the model: max_completion_tokens for
    // o3-mini, max_tokens for gpt-4o. The temperature is kept for both.
    EXPECT_EQ(reasoning["max_completion_tokens"], 1000);
    EXPECT_FALSE(reasoning.contains("max_tokens"));
    EXPECT_EQ(reasoning["temperature"], 0.5);
    EXPECT_EQ(njson::parse(body_text(r, "gpt-4o"))["max_tokens"], 1000);

    // A cap already in the extra keys wins and the typed one is dropped.
    r.additional_params = J(R"({"max_completion_tokens":50})");
    const auto both = njson::parse(body_text(r, "o3-mini"));
    EXPECT_EQ(both["max_completion_tokens"], 50);
    EXPECT_FALSE(both.contains("max_tokens"));
    // For gpt-4o the typed cap is written as max_tokens, which does not clash with the extra key,
    // so both stay: 1000 from the request and 50 from the extras.
    const auto plain = njson::parse(body_text(r, "gpt-4o"));
    EXPECT_EQ(plain["max_tokens"], 1000);
    EXPECT_EQ(plain["max_completion_tokens"], 50);
}

TEST(OpenAIRequest, extra_params_must_be_an_object_or_null) {
    // Null extras add no members, and the unset fields are left out of the body instead of being
    // written as null.
    oa::CompletionRequest r{"m", {oa::Message::system("s")}, {}, {}, {}, {}, J("null")};
    EXPECT_EQ(oa::request_body(r, false).dump(), R"({"messages":[{"content":[{"text":"s","type":"text"}],"role":"system"}],"model":"m"})");
    for (const auto& [value, phrase] : std::vector<std::pair<const char*, const char*>>{
             {R"("x")", "a string"}, {"true", "a boolean"}, {"7", "an integer"}, {"[1]", "a sequence"}}) {
        r.additional_params = J(value);
        try {
            oa::request_body(r, false);
            // Reached only if nothing was thrown; the streamed value tells which case it was.
            ADD_FAILURE() << value;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("can only flatten structs and maps (got ") + phrase + ")");
        }
    }
}

TEST(OpenAIRequest, user_content_splits_around_tool_results_in_order) {
    kiln_core::CompletionRequest r;
    kiln_core::Image img{DocumentSourceKind::url("http://i/x.png"), std::nullopt, std::nullopt, std::nullopt};
    // Carries both ids. The provider's call_9 is the one written as tool_call_id, while the result
    // below has no provider id and falls back to its own c2.
    ToolResult tr{ToolCallId::from("c1"), ProviderCallId::from_wire("call_9", std::nullopt), "f",
                  {ToolResultContent::text("A"), ToolResultContent::text("B")}};
    ToolResult json_result{ToolCallId::from("c2"), std::nullopt, "g", {ToolResultContent::json(J(R"({"b":1,"a":[2]})"))}};
    // The tool result cuts this one user message in three: a user message with t1 and the image, a
    // tool message, and a user message with t2. With the second turn that makes four messages, in
    // the order the items were given.
    r.chat_history.push_back(UserMessage{{UserContent::text("t1"), img, tr, UserContent::text("t2")}});
    r.chat_history.push_back(UserMessage{{json_result}});
    const auto body = njson::parse(body_text(r));
    const auto& m = body["messages"];
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].dump(),
              R"({"content":[{"text":"t1","type":"text"},{"image_url":{"detail":"auto","url":"http://i/x.png"},"type":"image_url"}],"role":"user"})");
    // Two text results become one string joined by a newline, because content is not asked for as
    // parts here.
    EXPECT_EQ(m[1].dump(), R"({"content":"A\nB","role":"tool","tool_call_id":"call_9"})");
    EXPECT_EQ(m[2].dump(), R"({"content":"t2","role":"user"})");
    // A JSON result is sent as a string holding the serialised value, so its quotes are escaped
    // and its keys are sorted.
    EXPECT_EQ(m[3].dump(), R"({"content":"{\"a\":[2],\"b\":1}","role":"tool","tool_call_id":"c2"})");

    // With as_parts set, the two texts stay separate parts and nothing is joined; the JSON result
    // becomes a single text part.
    const auto parts = njson::parse(body_text(r, "gpt-4o", /*as_parts=*/true))["messages"];
    EXPECT_EQ(parts[1]["content"].dump(), R"([{"text":"A","type":"text"},{"text":"B","type":"text"}])");
    EXPECT_EQ(parts[3]["content"].dump(), R"([{"text":"{\"a\":[2],\"b\":1}","type":"text"}])");
}

TEST(OpenAIRequest, media_items_convert_or_are_refused_with_their_texts) {
    using K = DocumentSourceKind;
    // A case fills either part or refusal and leaves the other empty.
    struct Case {
        kiln_core::UserContent item;
        const char* part;     // the written part, or empty when refused
        const char* refusal;  // the message error's text
    };
    // Some missing details have a default and some do not: image detail becomes auto and audio
    // format becomes mp3, but a base64 image or video without a media type is refused, since its
    // data URL has to name one. A file id is taken for a PDF document but not for an image.
    const Case cases[] = {
        {kiln_core::Image{K::base64("QUJD"), ImageMediaType::PNG, std::nullopt, std::nullopt},
         R"({"image_url":{"detail":"auto","url":"data:image/png;base64,QUJD"},"type":"image_url"})", ""},
        {kiln_core::Image{K::url("u"), std::nullopt, ImageDetail::High, std::nullopt},
         R"({"image_url":{"detail":"high","url":"u"},"type":"image_url"})", ""},
        {kiln_core::Image{K::base64("QUJD"), std::nullopt, std::nullopt, std::nullopt}, "", "OpenAI Image URI must have media type"},
        {kiln_core::Image{K::file_id("f"), std::nullopt, std::nullopt, std::nullopt}, "", "File IDs are not supported for images"},
        {kiln_core::Image{K::string("s"), std::nullopt, std::nullopt, std::nullopt}, "", "Unsupported document type: String(\"s\")"},
        {kiln_core::Audio{K::base64("AA"), std::nullopt, std::nullopt},
         R"({"input_audio":{"data":"AA","format":"mp3"},"type":"input_audio"})", ""},
        {kiln_core::Audio{K::base64("AA"), AudioMediaType::WAV, std::nullopt},
         R"({"input_audio":{"data":"AA","format":"wav"},"type":"input_audio"})", ""},
        {kiln_core::Audio{K::url("u"), std::nullopt, std::nullopt}, "", "URLs are not supported for audio"},
        {kiln_core::Video{K::base64("VV"), VideoMediaType::MP4, std::nullopt},
         R"({"type":"video_url","video_url":{"url":"data:video/mp4;base64,VV"}})", ""},
        {kiln_core::Video{K::base64("VV"), std::nullopt, std::nullopt}, "", "Video media type required for base64 encoding"},
        {kiln_core::Document{K::base64("JVBE"), DocumentMediaType::PDF, std::nullopt},
         R"({"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"document.pdf"},"type":"file"})", ""},
        {kiln_core::Document{K::string("plain"), DocumentMediaType::TXT, std::nullopt}, R"({"text":"plain","type":"text"})", ""},
        {kiln_core::Document{K::file_id("file-1"), DocumentMediaType::PDF, std::nullopt},
         R"({"file":{"file_id":"file-1"},"type":"file"})", ""},
        {kiln_core::Document{K::url("u"), DocumentMediaType::PDF, std::nullopt}, "",
         "OpenAI chat completions does not accept URL files; use the Responses API or pass base64-encoded bytes"},
        {kiln_core::Document{K::string("s"), DocumentMediaType::PDF, std::nullopt}, "",
         "PDF documents must be base64-encoded, not raw strings"},
        {kiln_core::Document{K::url("u"), DocumentMediaType::CSV, std::nullopt}, "", "Documents must be base64 or a string"},
    };
    for (const auto& c : cases) {
        kiln_core::CompletionRequest r;
        // The text in front keeps the content an array, so the converted item is found at index 1
        // whatever its kind.
        r.chat_history.push_back(UserMessage{{UserContent::text("x"), c.item}});
        // An empty part marks a case that must be refused; the others finish here.
        if (*c.part) {
            EXPECT_EQ(njson::parse(body_text(r))["messages"][0]["content"][1].dump(), c.part);
            continue;
        }
        try {
            body_text(r);
            ADD_FAILURE() << c.refusal;
        } catch (const CompletionError& e) {
            EXPECT_EQ(e.kind(), CompletionError::Kind::RequestError);
            // Searches within the message, since the error may put its own words before the
            // conversion text.
            EXPECT_NE(std::string(e.what()).find(std::string("Message conversion error: ") + c.refusal), std::string::npos)
                << e.what();
        }
    }
}

TEST(OpenAIRequest, assistant_turns_replay_reasoning_only_beside_text_or_calls) {
    // The arguments are a null Value, which is written as the string "{}". The provider id set on
    // the next line is the one that gets sent.
    auto call = ToolCall::from_wire("", ToolFunction{"f", Value()});
    call.provider = ProviderCallId::from_wire("call_p", std::nullopt);
    Reasoning two{std::nullopt, {ReasoningContent::plain("A"), ReasoningContent::plain("B")}};
    // Encrypted reasoning has no plain text to replay. Beside the text turn it adds nothing to
    // "A\nB", and beside the call it leaves reasoning_content out altogether.
    Reasoning enc{std::nullopt, {ReasoningContent::encrypted("zzz")}};
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(Message::user("q"));
    r.chat_history.push_back(AssistantMessage{"id1", {two}});                 // dropped: reasoning alone
    r.chat_history.push_back(AssistantMessage{"id2", {two, enc, AssistantContent::text("T")}});
    r.chat_history.push_back(AssistantMessage{std::nullopt, {enc, call}});
    const auto m = njson::parse(body_text(r))["messages"];
    // Four turns go in and three messages come out, so the text turn is at index 1 and the call
    // turn at index 2.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].dump(), R"({"content":[{"text":"T","type":"text"}],"reasoning_content":"A\nB","role":"assistant"})");
    // A turn with calls and no text has no content key at all.
    EXPECT_EQ(m[2].dump(),
              R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"call_p","type":"function"}]})");

    // An image with no fields set is enough, as the refusal concerns images in assistant turns and
    // not their source.
    r.chat_history.push_back(AssistantMessage{std::nullopt, {kiln_core::Image{}}});
    try {
        body_text(r);
        ADD_FAILURE();
    } catch (const CompletionError& e) {
        EXPECT_EQ(e.kind(), CompletionError::Kind::RequestError);
        EXPECT_NE(std::string(e.what()).find("OpenAI assistant messages do not support image content in chat completions"),
                  std::string::npos);
    }
}

TEST(OpenAIRequest, empty_requests_and_bad_tool_choices_fail_before_anything_is_built) {
    // Has neither preamble nor history, so conversion ends with no message to send.
    kiln_core::CompletionRequest r;
    try {
        body_text(r);
        ADD_FAILURE();
    } catch (const CompletionError& e) {
        EXPECT_EQ(e.kind(), CompletionError::Kind::RequestError);
        EXPECT_NE(std::string(e.what()).find("OpenAI Chat Completions request has no provider-compatible messages after conversion"),
                  std::string::npos);
    }
    // A preamble alone is enough for a valid request, because it becomes a system message.
    r.preamble = "only";
    EXPECT_EQ(njson::parse(body_text(r))["messages"].size(), 1u);

    auto two = one_user("x");
    // Two forced names cannot be expressed on the wire, where tool_choice holds a single function.
    // This fails as a provider error, unlike the conversion failures, which are request errors.
    two.tool_choice = kiln_core::ToolChoice{kiln_core::ToolChoice::Kind::Specific, {"a", "b"}};
    try {
        body_text(two);
        ADD_FAILURE();
    } catch (const CompletionError& e) {
        EXPECT_EQ(e.kind(), CompletionError::Kind::ProviderError);
        EXPECT_EQ(e.payload_text(), "Provider only supports forcing exactly one specific tool");
    }
    two.tool_choice->function_names = {"a"};
    EXPECT_EQ(njson::parse(body_text(two))["tool_choice"].dump(), R"({"function":{"name":"a"},"type":"function"})");

    // Without tool support the choice and tools are only warned about.
    test::LogCapture logs;
    two.tools.push_back(kiln_core::ToolDefinition{"a", "d", J("{}")});
    // The request still carries a choice and now a tool too, so both warnings are due. The body is
    // built without them and nothing is thrown.
    const auto body = njson::parse(body_text(two, "m", false, false, /*tools_ok=*/false));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    EXPECT_EQ(logs.count("Tool use is not supported by this provider; tools will be ignored"), 1u);
    EXPECT_EQ(logs.count("Tool choice is not supported by this provider and will be ignored"), 1u);
}

TEST(OpenAIRequest, function_tools_from_extra_params_join_the_typed_ones) {
    auto r = one_user("x");
    // The properties are given as b then a, and the expected required list is a then b, following
    // the sorted keys.
    r.tools.push_back(kiln_core::ToolDefinition{"typed", "d", J(R"({"type":"object","properties":{"b":{},"a":{}}})")});
    r.additional_params = J(R"({"k":1,"tools":[{"type":"function","function":{"name":"extra","description":"e","parameters":{}}},{"type":"web_search"}]})");
    const auto body = njson::parse(body_text(r, "gpt-4o", false, /*strict=*/true));
    EXPECT_EQ(body["k"], 1);
    const auto& tools = body["tools"];
    ASSERT_EQ(tools.size(), 3u);
    // Strict mode changes the typed tool only: it gets the strict flag and a sanitised schema. The
    // function tool from the extras keeps its empty parameters and has no flag.
    EXPECT_EQ(tools[0]["function"]["strict"], true);
    EXPECT_EQ(tools[0]["function"]["parameters"].dump(),
              R"({"additionalProperties":false,"properties":{"a":{},"b":{}},"required":["a","b"],"type":"object"})");
    EXPECT_EQ(tools[1].dump(), R"({"function":{"description":"e","name":"extra","parameters":{}},"type":"function"})");
    // A tool that is not of type function is passed through as it stands, after the typed tool.
    EXPECT_EQ(tools[2].dump(), R"({"type":"web_search"})");

    // The first payload is not a list at all; the second is a list whose function tool lacks a
    // description.
    for (const auto& [extra, text] : std::vector<std::pair<const char*, const char*>>{
             {R"({"tools":"x"})", "Invalid OpenAI Chat Completions `additional_params.tools` payload: invalid type: string \"x\", expected a sequence"},
             {R"({"tools":[{"type":"function","function":{"name":"n"}}]})",
              "Invalid function tool in OpenAI Chat Completions `additional_params.tools`: missing field `description`"}}) {
        r.additional_params = J(extra);
        try {
            body_text(r);
            ADD_FAILURE() << extra;
        } catch (const CompletionError& e) {
            EXPECT_EQ(e.kind(), CompletionError::Kind::RequestError);
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST(OpenAIRequest, response_format_waits_for_a_tool_result_when_tools_are_sent) {
    auto r = one_user("x");
    // The title serves twice: it names the format and it stays inside the schema. The other
    // additions, additionalProperties and required, come from the strict rewrite.
    r.output_schema = J(R"({"title":"Out","type":"object","properties":{"v":{"type":"integer"}}})");
    const char* format =
        R"({"json_schema":{"name":"Out","schema":{"additionalProperties":false,"properties":{"v":{"type":"integer"}},"required":["v"],"title":"Out","type":"object"},"strict":true},"type":"json_schema"})";
    EXPECT_EQ(njson::parse(body_text(r))["response_format"].dump(), format);

    r.tools.push_back(kiln_core::ToolDefinition{"t", "d", J("{}")});
    // With tools on offer and no tool result in the history yet, the format is held back.
    EXPECT_FALSE(njson::parse(body_text(r)).contains("response_format"));
    // Adding a tool result brings back the same format, though the tools are still sent.
    r.chat_history.push_back(UserMessage{{ToolResult{ToolCallId::from("c"), std::nullopt, "t", {ToolResultContent::text("ok")}}}});
    EXPECT_EQ(njson::parse(body_text(r))["response_format"].dump(), format);

    test::LogCapture logs;
    // The history now holds a tool result, so the format would be sent if the flag allowed it; its
    // absence comes from schema_ok being false.
    EXPECT_FALSE(njson::parse(body_text(r, "deepseek-chat", false, false, true, /*schema_ok=*/false)).contains("response_format"));
    EXPECT_EQ(logs.count("Structured outputs are not supported by this provider; ignoring output_schema"), 1u);

    // A schema without a title gets this fixed name.
    EXPECT_EQ(oa::structured_output_schema(J(R"({"type":"object"})")).first, "response_schema");
}

TEST(OpenAIRequest, tools_text_is_written_once_per_tool_set_and_placed_in_key_order) {
    // The schemas are held by shared pointers so that every rebuilt request refers to the same
    // schema objects, as repeated requests with one tool set would.
    auto schema = std::make_shared<const Value>(J(R"({"properties":{"q":{"type":"string"}},"type":"object"})"));
    auto list_schema = std::make_shared<const Value>(J("{}"));
    // Builds a fresh request each time, so any sharing has to come from tools_text and not from a
    // reused record.
    auto tools_of = [&](std::string description, std::shared_ptr<const Value> s) {
        kiln_core::CompletionRequest r = one_user("u");
        r.tools.push_back(kiln_core::ToolDefinition{"find", std::move(description), s});
        r.tools.push_back(kiln_core::ToolDefinition{"list", "lists", list_schema});
        return oa::build_request({r, "m"}).tools;
    };
    // Rebuilt for each request, the same tools share one text.
    const auto first = oa::tools_text(tools_of("finds", schema));
    // Compares the pointers, not the characters: an equal text in a second allocation would fail.
    EXPECT_EQ(oa::tools_text(tools_of("finds", schema)), first);
    EXPECT_EQ(*first, R"([{"function":{"description":"finds","name":"find","parameters":{"properties":{"q":{"type":"string"}},)"
                      R"("type":"object"}},"type":"function"},{"function":{"description":"lists","name":"list","parameters":{}},)"
                      R"("type":"function"}])");
    // Another description or another schema is another text.
    EXPECT_NE(oa::tools_text(tools_of("looks up", schema))->find(R"("description":"looks up")"), std::string::npos);
    auto other = std::make_shared<const Value>(J(R"({"type":"object"})"));
    // The new schema has no properties, so finding that word would mean the text of the earlier
    // tool set was returned for it.
    EXPECT_EQ(oa::tools_text(tools_of("finds", other))->find("properties"), std::string::npos);
    // The first set still gives the same text after two others were written, so a later set does
    // not push it out.
    EXPECT_EQ(oa::tools_text(tools_of("finds", schema)), first);

    // The body's text is the whole tree's, whichever members sort around "tools".
    for (const char* extra : {"null", "{}", R"({"top_p":1})", R"({"a":1,"zz":[2]})", R"({"tools":[{"type":"web"}]})"}) {
        kiln_core::CompletionRequest r = one_user("u");
        r.tools.push_back(kiln_core::ToolDefinition{"find", "finds", schema});
        r.tool_choice = kiln_core::ToolChoice{kiln_core::ToolChoice::Kind::Auto, {}};
        r.additional_params = J(extra);
        for (bool strict : {false, true}) {
            const auto parts = oa::request_body_parts(oa::build_request({r, "m", strict}), false);
            // One side is the spliced text and the other a dump of the full tree; a misplaced
            // comma or member would make them differ.
            EXPECT_EQ(parts.text(), parts.value().dump()) << extra << " strict " << strict;
            // Index 0 is the typed tool even when the extras add another, and strict marks it only
            // when asked.
            EXPECT_EQ(njson::parse(parts.text())["tools"][0]["function"].contains("strict"), strict) << extra;
        }
    }
}

TEST(OpenAIRequest, documents_follow_the_leading_system_messages) {
    kiln_core::CompletionRequest r;
    r.preamble = "P";
    // The expected order is P, S, the document, then U: the document goes after the system
    // messages at the front and before the first user turn.
    r.chat_history = {Message::system("S"), Message::user("U")};
    r.documents = {RequestDocument{"d", "body", {}}};
    const auto m = njson::parse(body_text(r))["messages"];
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1]["role"], "system");
    EXPECT_EQ(m[2]["content"], "<file id: d>\nbody\n</file>\n");
    EXPECT_EQ(m[3]["content"], "U");
}

TEST(OpenAIRecords, small_operations_on_the_records) {
    oa::ToolResultContentValue parts{std::vector<oa::TextPart>{{"A"}, {"B"}}};
    EXPECT_EQ(parts.as_text(), "A\nB");
    // A plain string becomes a list with one part, so both forms can be handled as an array.
    EXPECT_EQ(oa::ToolResultContentValue{std::string("A")}.to_array(), (oa::ToolResultContentValue{std::vector<oa::TextPart>{{"A"}}}));

    Value flat = J(R"([{"type":"text","text":"A"},{"type":"image"},{"type":"refusal","refusal":"B"}])");
    Value strict = flat;
    // Without strictness the image is skipped and the refusal counts as text, which gives A and B
    // joined by the empty separator.
    oa::flatten_text_content_parts(flat, "", false);
    EXPECT_EQ(flat.dump(), R"("AB")");
    // With strictness the image blocks the change, and the value stays an array so that nothing is
    // lost.
    oa::flatten_text_content_parts(strict, "", true);
    EXPECT_TRUE(strict.raw().is_array());
    Value empty = J("[]");
    // An empty array becomes an empty string even in strict mode, as it holds no part that could
    // block it.
    oa::flatten_text_content_parts(empty, "\n", true);
    EXPECT_EQ(empty.dump(), R"("")");

    // Skips the image, and also the part whose text is the number 7, without raising an error.
    EXPECT_EQ(oa::joined_text_parts({J(R"({"type":"text","text":"A"})"), J(R"({"type":"image_url"})"),
                                     J(R"({"type":"text","text":7})"), J(R"({"type":"text","text":"B"})")}),
              "AB");

    oa::ReasoningDetails d;
    d.text = "t";
    // The text kind writes its unset fields as null instead of leaving them out.
    EXPECT_EQ(oa::to_value(d).dump(), R"({"format":null,"id":null,"index":null,"signature":null,"text":"t","type":"reasoning.text"})");
    oa::AssistantMessage a;
    // The encrypted kind writes its data and no text or signature key. The message around it has
    // no content key, since none was set.
    a.reasoning_details.push_back(oa::ReasoningDetails{oa::ReasoningDetails::Kind::Encrypted, "r1", "f", 0, {}, "DATA", {}, {}});
    EXPECT_EQ(oa::to_value(oa::Message(a)).dump(),
              R"({"reasoning_details":[{"data":"DATA","format":"f","id":"r1","index":0,"type":"reasoning.encrypted"}],"role":"assistant"})");
}

TEST(SchemaSanitiser, rewrites_as_each_option_asks) {
    struct Case {
        const char* in;
        schema::SanitizeOptions opts;
        const char* out;
    };
    // Under these options a $ref drops its siblings, and an object gets properties and required
    // even when both are empty. Listing a alone as required grows to a and b, but an
    // additionalProperties that is already true is left alone, and so are minimum and maximum.
    const schema::SanitizeOptions strict{true, true, false};
    // These options keep the siblings of a $ref, remove number limits from a schema whose type is
    // plain integer, and turn oneOf into anyOf. A type given as a list, such as integer or null,
    // keeps its limits.
    const schema::SanitizeOptions anthropic{false, false, true};
    // Two cases need care. When anyOf already exists, the oneOf entries are appended after it, so
    // two plus one gives three. The rewrite goes down into properties, items and $defs, but leaves
    // what lies under not and definitions as it was. A schema with properties counts as an object
    // even without a type.
    const Case cases[] = {
        {R"("s")", strict, R"("s")"},
        {R"({"$ref":"#/x","description":"d","type":"object"})", strict, R"({"$ref":"#/x"})"},
        {R"({"$ref":"#/x","type":"object"})", anthropic, R"({"$ref":"#/x","additionalProperties":false,"type":"object"})"},
        {R"({"type":"object"})", strict, R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
        {R"({"type":"object"})", anthropic, R"({"additionalProperties":false,"type":"object"})"},
        {R"({"properties":{"b":{},"a":{}},"required":["a"],"additionalProperties":true})", strict,
         R"({"additionalProperties":true,"properties":{"a":{},"b":{}},"required":["a","b"]})"},
        {R"({"type":"integer","minimum":1,"maximum":5})", anthropic, R"({"type":"integer"})"},
        {R"({"type":"integer","minimum":1,"maximum":5})", strict, R"({"maximum":5,"minimum":1,"type":"integer"})"},
        {R"({"type":["integer","null"],"minimum":1})", anthropic, R"({"minimum":1,"type":["integer","null"]})"},
        {R"({"oneOf":[{"type":"object"},{"type":"string"}]})", anthropic,
         R"({"anyOf":[{"additionalProperties":false,"type":"object"},{"type":"string"}]})"},
        {R"({"oneOf":[{"type":"object"}],"anyOf":[{"type":"string"},{"type":"null"}]})", anthropic,
         R"({"anyOf":[{"type":"string"},{"type":"null"},{"additionalProperties":false,"type":"object"}]})"},
        {R"({"properties":{"l":{"items":{"type":"object"}}},"not":{"type":"object"}})", anthropic,
         R"({"additionalProperties":false,"not":{"type":"object"},"properties":{"l":{"items":{"additionalProperties":false,"type":"object"}}},"required":["l"]})"},
        {R"({"$defs":{"a":{"type":"object"}},"definitions":{"b":{"type":"object"}}})", anthropic,
         R"({"$defs":{"a":{"additionalProperties":false,"type":"object"}},"definitions":{"b":{"type":"object"}}})"},
    };
    for (const auto& c : cases) {
        Value v = J(c.in);
        // Rewrites the value in place, so each case parses its own copy first.
        schema::sanitize_schema(v, c.opts);
        EXPECT_EQ(v.dump(), c.out) << c.in;
    }
}

}  // namespace
}  // namespace velmora::kiln_core::providers

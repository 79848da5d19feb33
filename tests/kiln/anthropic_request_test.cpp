// Anthropic request bodies: the two writing paths, preparation from the
// neutral request, conversions, cache markers and strict tool schemas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/anthropic/client.hpp"
#include "kiln/core/providers/anthropic/streaming.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace anthropic_request_test {

using njson = nlohmann::json;

// Building the client takes no connection, and the tests use it just to construct a model and call
// prepare_request, so the loopback address stands in for a real endpoint. The builder chain is
// wrapped in std::move so that build() is called on an rvalue.
Client offline_client() { return std::move(client_builder("sk-ant").base_url("http://127.0.0.1:9")).build(); }

// Runs the direct writing path: write_request streams the body through a TextWriter into one
// string, so the result shows the exact byte order of the keys. Use this helper when order
// matters; parsing the text into njson loses it.
std::string direct(const AnthropicCompletionRequest& r) {
    std::string out;
    json::TextWriter w(out);
    write_request(w, r);
    return out;
}

// Makes a neutral request with nothing but a chat history. Callers can pass a brace list such as
// {"hi"} because a string literal converts to a user message. Limits, tools and extra parameters
// stay at their defaults until a test sets them.
kiln_core::CompletionRequest ask(std::vector<kiln_core::Message> history) {
    kiln_core::CompletionRequest r;
    r.chat_history = std::move(history);
    return r;
}

// Turns a neutral request into the Anthropic one through prepare_request and keeps the first half
// of the pair it returns. Preparation errors leave here as exceptions, which is why the error
// tests wrap body_of in failure().
AnthropicCompletionRequest prepared(const std::string& model, kiln_core::CompletionRequest r) {
    return GenericCompletionModel(offline_client(), model).prepare_request(std::move(r), false).first;
}

// Prepares, writes and parses again. njson keeps object keys sorted, so a dump() of a part of this
// result is alphabetical whatever the writing order was: a text block appears as
// {"text":...,"type":...} here but as {"type":...,"text":...} in direct().
njson body_of(const std::string& model, kiln_core::CompletionRequest r) { return njson::parse(direct(prepared(model, std::move(r)))); }

// Turns an exception into its text so that errors can be compared with EXPECT_EQ. A call that does
// not throw yields "no error", which then shows up as a plain mismatch. Exceptions not derived
// from std::exception pass through to the test framework.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Builds one request step by step and sends it down both paths. direct() must follow the writer's
// fixed key order, while streaming_body() returns a tree whose keys come out sorted and which also
// carries "stream": true.
TEST(AnthropicRequest, direct_body_keeps_table_order_and_the_stream_body_is_sorted) {
    AnthropicCompletionRequest r;
    r.model = "claude-sonnet-4-5";
    r.max_tokens = 10;
    // With just a model and a limit set, the optional members are left out, yet "messages" is
    // still written as an empty array.
    EXPECT_EQ(direct(r), R"({"model":"claude-sonnet-4-5","messages":[],"max_tokens":10})");

    r.messages.push_back(Message{Role::User, {Content::text_block("hi")}});
    // An assistant message without content must keep its "content":[] in the output, just as the
    // empty message list does above.
    r.messages.push_back(Message{Role::Assistant, {}});
    r.system.push_back(SystemContent{"S", CacheControl{CacheTtl::OneHour}});
    r.temperature = 0.5;
    r.tool_choice = ToolChoice{ToolChoice::Kind::Tool, "grep"};
    // The tool is turned into a Value before it is stored, so its own keys appear sorted, with
    // cache_control first, inside a body that otherwise keeps table order. The missing description
    // is written as null instead of being left out.
    r.tools.push_back(tool_definition_value(ToolDefinition{"grep", std::nullopt, Value(njson{{"type", "object"}}), true, CacheControl{}}));
    r.output_schema = Value(njson{{"type", "object"}});
    // These members are flattened into the body between output_config and the closing
    // cache_control. They arrive as top_k, metadata but leave as metadata, top_k, because the JSON
    // object holding them sorts its keys.
    r.additional_params = Value(njson{{"top_k", 3}, {"metadata", {{"user_id", "u"}}}});
    r.cache_control = CacheControl{};
    EXPECT_EQ(direct(r),
              R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
              R"({"role":"assistant","content":[]}],"max_tokens":10,)"
              R"("system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral","ttl":"1h"}}],"temperature":0.5,)"
              R"("tool_choice":{"type":"tool","name":"grep"},)"
              R"("tools":[{"cache_control":{"type":"ephemeral"},"description":null,"input_schema":{"type":"object"},"name":"grep","strict":true}],)"
              R"("output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}},)"
              R"("metadata":{"user_id":"u"},"top_k":3,"cache_control":{"type":"ephemeral"}})");

    const Value streamed = streaming_body(r);
    // The first 27 characters are enough to tell the two paths apart: the sorted tree begins with
    // cache_control, which the direct path writes last.
    EXPECT_EQ(streamed.dump().substr(0, 27), R"({"cache_control":{"type":"e)");
    EXPECT_EQ(streamed.raw()["stream"], true);
    EXPECT_EQ(streamed.raw()["tool_choice"].dump(), R"({"name":"grep","type":"tool"})");
    // tool_choice only beside tools: dropped without them, auto when unset.
    AnthropicCompletionRequest no_tools = r;
    no_tools.tools.clear();
    EXPECT_FALSE(streaming_body(no_tools).raw().contains("tool_choice"));
    AnthropicCompletionRequest unset = r;
    unset.tool_choice.reset();
    EXPECT_EQ(streaming_body(unset).raw()["tool_choice"].dump(), R"({"type":"auto"})");

    // JSON has no NaN, so the number has to come out as null to keep the body parseable. The null
    // additional_params set next must flatten to nothing, whereas the string set after that cannot
    // be flattened and must raise an error.
    r.temperature = std::numeric_limits<double>::quiet_NaN();
    r.additional_params = Value();
    EXPECT_NE(direct(r).find(R"("temperature":null,"tool_choice")"), std::string::npos);
    r.additional_params = Value(njson("x"));
    // Both paths refuse a non-object with the same wording, but the streaming path puts
    // "JsonError: " in front. The two expectations therefore differ on purpose and should not be
    // merged.
    EXPECT_EQ(failure([&] { direct(r); }), "can only flatten structs and maps (got a string)");
    EXPECT_EQ(failure([&] { streaming_body(r); }), "JsonError: can only flatten structs and maps (got a string)");
}

// Takes each block through three checks: the text writer, the tree builder and the reader. A new
// row must therefore survive a round trip, so its JSON has to carry whatever is needed to rebuild
// an equal Content.
TEST(AnthropicRequest, blocks_are_written_as_their_table_says) {
    struct Case {
        Content block;
        const char* json;
    };
    // Starts from a default Content, sets the kind and lets the lambda fill in a few fields.
    // Fields left untouched show how defaults are written, for example the empty content array of
    // a tool result.
    auto make = [](Content::Kind k, auto&& fill) {
        Content c;
        c.kind = k;
        fill(c);
        return c;
    };
    // The first two rows differ in is_error alone: unset leaves the key out, while an explicit
    // false is written. The document rows show that the media type follows from the source kind,
    // application/pdf for Base64 and text/plain for Text, and is not given by the caller.
    const Case cases[] = {
        {make(Content::Kind::ToolResult, [](Content& c) { c.tool_use_id = "t1"; }),
         R"({"type":"tool_result","tool_use_id":"t1","content":[]})"},
        {make(Content::Kind::ToolResult, [](Content& c) { c.tool_use_id = "t1"; c.is_error = false; }),
         R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":false})"},
        {make(Content::Kind::Document, [](Content& c) { c.document = {DocumentSource::Kind::Base64, "JVBE"}; c.citations_config = CitationsConfig{false}; }),
         R"({"type":"document","source":{"type":"base64","data":"JVBE","media_type":"application/pdf"},"citations":{"enabled":false}})"},
        {make(Content::Kind::Document, [](Content& c) { c.document = {DocumentSource::Kind::Text, "abc"}; c.title = "T"; }),
         R"({"type":"document","source":{"type":"text","data":"abc","media_type":"text/plain"},"title":"T"})"},
        {make(Content::Kind::Image, [](Content& c) { c.image = {ImageSource::Kind::Base64, "iVBO", ImageFormat::PNG}; }),
         R"({"type":"image","source":{"type":"base64","data":"iVBO","media_type":"image/png"}})"},
        {make(Content::Kind::Thinking, [](Content& c) { c.text = "hm"; c.signature = "sig"; }),
         R"({"type":"thinking","thinking":"hm","signature":"sig"})"},
        {make(Content::Kind::Text, [](Content& c) { c.text = "x"; }), R"({"type":"text","text":"x"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::TextWriter w(out);
        write_content(w, c.block);
        // This string comparison is the one that pins key order. The two Value comparisons below
        // look at content, so a reordered table would be noticed here and not there.
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(content_value(c.block), Value::parse(c.json));  // the tree path holds the same
        EXPECT_EQ(read_content(Value::parse(c.json)), c.block);
    }
}

// Reads answer blocks in the loose shapes the reader accepts and writes them back in their normal
// form. One column holds either outcome: a row that ought to fail but is read after all still
// fails the test, since its dump cannot equal the error text.
TEST(AnthropicRequest, answer_blocks_and_citations_read_back_as_their_rules_say) {
    struct Case {
        const char* in;
        const char* out;  // written back (sorted keys), or the reading error
    };
    // A tool result given as a string or as a single object becomes a one-element array, while the
    // number 5 is refused. Citations of an unknown or absent type are kept verbatim, even "bare".
    // A known type is checked strictly, so document_index "0" fails because it is a string. A web
    // search citation without a title gets "title":null, but a search result citation leaves the
    // key out. Citations on a tool_use block are ignored, even when malformed.
    const Case cases[] = {
        {R"({"type":"tool_result","tool_use_id":"t","content":"done"})",
         R"({"content":[{"text":"done","type":"text"}],"tool_use_id":"t","type":"tool_result"})"},
        {R"({"content":{"type":"text","text":"done"},"type":"tool_result","tool_use_id":"t"})",
         R"({"content":[{"text":"done","type":"text"}],"tool_use_id":"t","type":"tool_result"})"},
        {R"({"type":"tool_result","tool_use_id":"t","content":5})",
         "invalid type: integer `5`, expected a string, a ToolResultContent object or a sequence of them"},
        {R"({"type":"text","text":"a","citations":null})", R"({"text":"a","type":"text"})"},
        {R"({"type":"text","text":"a","citations":[{"type":"future_location","k":1},{"no":"type"},"bare",{"type":7}]})",
         R"({"citations":[{"k":1,"type":"future_location"},{"no":"type"},"bare",{"type":7}],"text":"a","type":"text"})"},
        {R"({"type":"text","text":"a","citations":[{"type":"web_search_result_location","cited_text":"c","url":"u","encrypted_index":"e"},)"
         R"({"type":"search_result_location","cited_text":"c","source":"s","search_result_index":0,"start_block_index":1,"end_block_index":2}]})",
         R"({"citations":[{"cited_text":"c","encrypted_index":"e","title":null,"type":"web_search_result_location","url":"u"},)"
         R"({"cited_text":"c","end_block_index":2,"search_result_index":0,"source":"s","start_block_index":1,"type":"search_result_location"}],"text":"a","type":"text"})"},
        {R"({"type":"text","text":"a","citations":[{"type":"content_block_location","cited_text":"c","document_index":"0","start_block_index":1,"end_block_index":2}]})",
         "invalid type: string \"0\", expected u64"},
        {R"({"type":"tool_use","id":"t","name":"n","input":null,"citations":[1]})", R"({"id":"t","input":null,"name":"n","type":"tool_use"})"},
        {R"({"type":"image","source":{"type":"base64","data":"x","media_type":"image/heic"}})",
         "unknown variant `image/heic`, expected one of `image/jpeg`, `image/png`, `image/gif`, `image/webp`"},
        {R"({"type":"document","source":{"type":"url","url":"u"},"cache_control":{"type":"ephemeral","ttl":"2h"}})",
         "unknown variant `2h`, expected `5m` or `1h`"},
        {R"({"text":"x"})", "missing field `type`"},
        {R"({"type":"thinking"})", "missing field `thinking`"},
    };
    for (const auto& c : cases) {
        try {
            // Reading and writing back are in one expression, so a DecodeError from the reader
            // skips the comparison and lands in the handler, where the same column is read as an
            // error text.
            EXPECT_EQ(content_value(read_content(Value::parse(c.in))).dump(), c.out) << c.in;
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.bare(), c.out) << c.in;
        }
    }
}

// Follows one request through preparation: the token limit, the system blocks, then
// additional_params, whose cache_control and tools are pulled out and treated apart from the
// members that are merely flattened.
TEST(AnthropicRequest, preparation_fills_limits_system_and_extra_parameters) {
    // Default limits by the model's own name, also when the request names another.
    EXPECT_EQ(body_of("claude-sonnet-4", ask({"hi"}))["max_tokens"], 64000);
    // A date suffix does not stop the match: the name is recognised by its leading part, so this
    // dated name gets the 128000 limit of claude-opus-4-8.
    EXPECT_EQ(body_of("claude-opus-4-8-20260101", ask({"hi"}))["max_tokens"], 128000);
    auto other = ask({"hi"});
    // The request may name a different model from the one the completion model was built with. The
    // body then carries claude-3-haiku, but the limit is still 64000 from claude-opus-4-1. Had the
    // lookup used the request's name, it would have failed like the claude-3-haiku case below.
    other.model = "claude-3-haiku";
    EXPECT_EQ(body_of("claude-opus-4-1", other)["max_tokens"], 64000);
    EXPECT_EQ(body_of("claude-opus-4-1", other)["model"], "claude-3-haiku");
    EXPECT_EQ(failure([] { body_of("claude-3-haiku", ask({"hi"})); }), "RequestError: `max_tokens` must be set for Anthropic");
    // The lookup needs enough of the name to decide: claude-haiku-4-5-x has a limit,
    // claude-haiku-4 has none. An empty result is not a default of zero; preparation turns it into
    // the "must be set" error unless the request brings its own max_tokens.
    for (const auto& [name, limit] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"claude-opus-4-7", 128000}, {"claude-opus-4-5", 64000}, {"claude-haiku-4-5-x", 64000},
             {"claude-haiku-4", std::nullopt}, {"claude", std::nullopt}}) {
        EXPECT_EQ(default_max_tokens_for_model(name), limit) << name;
    }

    // A minimal prepared request is written with exactly the three keys.
    auto minimal = ask({"hi"});
    minimal.max_tokens = 5;
    EXPECT_EQ(direct(prepared("claude-3-haiku", minimal)),
              R"({"model":"claude-3-haiku","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":5})");

    // The preamble first, then system messages; empty ones give nothing.
    auto sys = ask({kiln_core::Message::system("A"), "hi", kiln_core::Message::system("")});
    sys.preamble = "P";
    EXPECT_EQ(body_of("claude-sonnet-4", sys)["system"].dump(), R"([{"text":"P","type":"text"},{"text":"A","type":"text"}])");
    // When the preamble and the system message are both empty, the system key must be missing
    // altogether, not present as an empty array.
    auto empty = ask({kiln_core::Message::system(""), "hi"});
    empty.preamble = "";
    EXPECT_FALSE(body_of("claude-sonnet-4", empty).contains("system"));

    // Extra parameters: the marker to the top level, tools appended, the rest flattened.
    auto extra = ask({"hi"});
    extra.tools.push_back(kiln_core::ToolDefinition{"own", "mine", Value(njson{{"type", "object"}})});
    // The extra pair of braces around the tool makes a one-element array holding an object. With
    // one level fewer, nlohmann's initializer rules would build an object, which is the shape the
    // bad_tools case below uses to provoke its error.
    extra.additional_params = Value(njson{{"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}},
                                          {"tools", {{{"type", "web_search_20250305"}, {"name", "web_search"}}}},
                                          {"top_k", 2}});
    const njson b = body_of("claude-sonnet-4", extra);
    EXPECT_EQ(b["cache_control"].dump(), R"({"ttl":"1h","type":"ephemeral"})");
    // The request's own tool comes first and the one from additional_params is appended, so the
    // two lists are joined and neither replaces the other.
    EXPECT_EQ(b["tools"].size(), 2u);
    EXPECT_EQ(b["tools"][0]["name"], "own");
    EXPECT_EQ(b["tools"][1]["name"], "web_search");
    EXPECT_EQ(b["top_k"], 2);
    const std::string text = direct(prepared("claude-sonnet-4", extra));
    // The marker must be taken out of the extra parameters, not copied. It then appears after
    // top_k, in the place of the typed field, and equal results from find and rfind prove that it
    // is written once.
    EXPECT_LT(text.find("\"top_k\""), text.find("\"cache_control\""));
    EXPECT_EQ(text.find("\"cache_control\""), text.rfind("\"cache_control\""));

    auto bad_tools = ask({"hi"});
    bad_tools.additional_params = Value(njson{{"tools", {{"name", "x"}}}});
    EXPECT_EQ(failure([&] { body_of("claude-sonnet-4", bad_tools); }),
              "RequestError: Invalid Anthropic `additional_params.tools` payload: invalid type: map, expected a sequence");
    auto null_marker = ask({"hi"});
    // A marker that is present but null is an error at this level. That differs from a null marker
    // on a tool, which the cache tests below expect to be silently removed.
    null_marker.additional_params = Value(njson{{"cache_control", nullptr}});
    EXPECT_EQ(failure([&] { body_of("claude-sonnet-4", null_marker); }),
              "RequestError: Invalid Anthropic `additional_params.cache_control` payload: invalid type: null, expected "
              "internally tagged enum CacheControl");
    auto schema = ask({"hi"});
    // The output schema is tightened in its own way: minimum disappears without a trace and the
    // property n is added to required. Tool schemas behave differently, moving such limits into
    // the description and leaving required as given.
    schema.output_schema = Value(njson{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}}}}}});
    EXPECT_EQ(body_of("claude-sonnet-4", schema)["output_config"].dump(),
              R"({"format":{"schema":{"additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"],"type":"object"},"type":"json_schema"}})");
}

// A system message stays inside the conversation if it directly follows a user message and is
// followed by an assistant message or by nothing. So u, A, a keeps A in place, while u, A, u2
// moves it to the top-level system list.
TEST(AnthropicRequest, mid_conversation_system_messages_follow_the_neighbour_rule) {
    using M = kiln_core::Message;
    auto assistant = [](std::string t) { return M(AssistantMessage{std::nullopt, {AssistantContent::text(std::move(t))}}); };
    struct Case {
        std::vector<M> history;
        bool kept_for_opus;
    };
    const Case cases[] = {
        {{"u", M::system("A"), assistant("a")}, true},
        {{M::system("A"), "u"}, false},
        {{"u", M::system("A"), "u2"}, false},
        {{"u", M::system("A")}, true},
        {{"u", assistant("a"), M::system("A"), assistant("b")}, false},
    };
    for (const auto& c : cases) {
        // The same histories run on two models because the rule holds for claude-opus-4-8 alone;
        // claude-opus-4-7 must move the system message to the top in each case.
        for (const char* model : {"claude-opus-4-8", "claude-opus-4-7"}) {
            const njson b = body_of(model, ask(c.history));
            const bool kept = c.kept_for_opus && std::string(model) == "claude-opus-4-8";
            bool seen = false;
            for (const auto& m : b["messages"]) seen = seen || m["role"] == "system";
            EXPECT_EQ(seen, kept) << model << " " << b.dump();
            // The two places exclude each other: a message that stays in the conversation must not
            // also show up at the top, and one that was taken out must not be lost.
            EXPECT_EQ(b.contains("system"), !kept) << model << " " << b.dump();
        }
    }
    // A preserved server block before it counts like a user message.
    Text server = anthropic_raw_content_to_message_text(read_content(Value::parse(
        R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})")));
    const njson b = body_of("claude-opus-4-8", ask({"u", M(AssistantMessage{std::nullopt, {server}}), M::system("A"), assistant("b")}));
    EXPECT_EQ(b["messages"][2].dump(), R"({"content":[{"text":"A","type":"text"}],"role":"system"})");
}

// Converts one message part per row and expects either the resulting JSON or the exact error text.
// The closing checks run failures through preparation, where a conversion error gains the
// "RequestError: " prefix.
TEST(AnthropicRequest, message_parts_convert_or_fail_with_their_texts) {
    using K = DocumentSourceKind;
    auto user = [](UserContent part) { return kiln_core::Message(UserMessage{{std::move(part)}}); };
    // The message holds this part and nothing else, so an empty text leaves no content at all and
    // the conversion fails instead of producing an empty message. Tool arguments given as a string
    // are parsed: {"q":1} becomes an object, while [1,2] is valid JSON but not an object and falls
    // back to {}.
    auto assistant = [](AssistantContent part) { return kiln_core::Message(AssistantMessage{std::nullopt, {std::move(part)}}); };
    struct Case {
        kiln_core::Message message;
        const char* expected;  // the converted message's JSON, or the error text
    };
    // An image URL needs no media type, but base64 data does. For documents, a file id is accepted
    // even with a CSV type, a PDF given as a string is passed on unchanged as base64 data, and the
    // non-string context value 3 is dropped while malformed citations are an error. Tool results
    // use the provider's call id toolu_1 rather than c1, and a JSON result becomes a text block
    // holding its sorted dump.
    const Case cases[] = {
        {user(Image{K::url("http://x/a.png"), std::nullopt, std::nullopt, std::nullopt}),
         R"({"role":"user","content":[{"type":"image","source":{"type":"url","url":"http://x/a.png"}}]})"},
        {user(Image{K::base64("AA"), ImageMediaType::HEIC, std::nullopt, std::nullopt}),
         "Message conversion error: Unsupported image media type: HEIC"},
        {user(Image{K::base64("AA"), std::nullopt, std::nullopt, std::nullopt}),
         "Message conversion error: Image media type is required for Claude API"},
        {user(Image{K::unknown(), ImageMediaType::PNG, std::nullopt, std::nullopt}), "Message conversion error: Image content has no body"},
        {user(Image{K::file_id("f1"), ImageMediaType::PNG, std::nullopt, std::nullopt}),
         "Message conversion error: Unsupported document type: FileId(\"f1\")"},
        {user(Audio{K::base64("AA"), std::nullopt, std::nullopt}), "Message conversion error: Audio is not supported in Anthropic"},
        {user(Video{K::base64("AA"), std::nullopt, std::nullopt}), "Message conversion error: Video is not supported in Anthropic"},
        {user(Document{K::string("%PDF"), DocumentMediaType::PDF,
                       AdditionalParams::make(Value(njson{{"title", "T"}, {"context", 3}, {"citations", {{"enabled", true}}}}))}),
         R"({"role":"user","content":[{"type":"document","source":{"type":"base64","data":"%PDF","media_type":"application/pdf"},"title":"T","citations":{"enabled":true}}]})"},
        {user(Document{K::url("http://x/d"), DocumentMediaType::TXT, std::nullopt}),
         "Message conversion error: Only string or base64 data is supported for plain text documents"},
        {user(Document{K::raw({1}), DocumentMediaType::PDF, std::nullopt}),
         "Message conversion error: Only base64 encoded data or URLs are supported for PDF documents"},
        {user(Document{K::string("x"), std::nullopt, std::nullopt}), "Message conversion error: Document media type is required"},
        {user(Document{K::string("x"), DocumentMediaType::MARKDOWN, std::nullopt}),
         "Message conversion error: Anthropic only supports PDF and plain text documents, got: text/markdown"},
        {user(Document{K::file_id("file_1"), DocumentMediaType::CSV, std::nullopt}),
         R"({"role":"user","content":[{"type":"document","source":{"type":"file","file_id":"file_1"}}]})"},
        {user(Document{K::string("x"), DocumentMediaType::TXT, AdditionalParams::make(Value(njson{{"citations", true}}))}),
         "Message conversion error: Document `additional_params.citations` is not a valid CitationsConfig: invalid type: "
         "boolean `true`, expected struct CitationsConfig"},
        {user(ToolResult{ToolCallId::from("c1"), ProviderCallId{"toolu_1", std::nullopt}, "grep",
                         {kiln_core::ToolResultContent::text("ok"), kiln_core::ToolResultContent::json(Value(njson{{"b", 1}, {"a", 2}}))}}),
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"ok"},{"type":"text","text":"{\"a\":2,\"b\":1}"}]}]})"},
        {user(ToolResult{ToolCallId::from("c1"), std::nullopt, "grep",
                         {Image{K::url("http://x"), ImageMediaType::PNG, std::nullopt, std::nullopt}}}),
         "Message conversion error: Only base64 strings can be used with the Anthropic API"},
        {assistant(AssistantContent::tool_call("toolu_9", "grep", Value(njson("[1,2]")))),
         R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_9","name":"grep","input":{}}]})"},
        {assistant(AssistantContent::tool_call("toolu_9", "grep", Value(njson("{\"q\":1}")))),
         R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_9","name":"grep","input":{"q":1}}]})"},
        {assistant(AssistantContent::text("")), "Message conversion error: Assistant message did not contain Anthropic-compatible content"},
        {assistant(Reasoning{std::nullopt, {ReasoningContent::plain("t", "s"), ReasoningContent::summary("u"), ReasoningContent::redacted("r")}}),
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"thinking","thinking":"u"},{"type":"redacted_thinking","data":"r"}]})"},
        {assistant(Reasoning{}), "Message conversion error: Cannot convert empty reasoning content to Anthropic format"},
        {assistant(Image{K::url("http://x"), std::nullopt, std::nullopt, std::nullopt}),
         "Message conversion error: Anthropic currently doesn't support images."},
        {assistant(Text{"", AdditionalParams::make(Value(njson{{"anthropic_content", {{"type", "text"}, {"text", "x"}}}}))}),
         "Message conversion error: Text `anthropic_content` metadata only supports Anthropic server_tool_use, "
         "web_search_tool_result, and code_execution_tool_result blocks"},
        {assistant(Text{"", AdditionalParams::make(Value(njson{{"anthropic_content", {{"type", "nope"}}}}))}),
         "Message conversion error: Text `anthropic_content` metadata is not valid Anthropic content: unknown variant "
         "`nope`, expected one of `text`, `image`, `tool_use`, `server_tool_use`, `web_search_tool_result`, "
         "`code_execution_tool_result`, `tool_result`, `document`, `thinking`, `redacted_thinking`"},
        {assistant(Text{"x", AdditionalParams::make(Value(njson{{"anthropic_content", {{"type", "server_tool_use"}, {"id", "s"}, {"name", "web_search"}, {"input", {}}}}}))}),
         "Message conversion error: Text `anthropic_content` metadata cannot be combined with non-empty text"},
        {assistant(Text{"x", AdditionalParams::make(Value(njson{{"citations", {{{"type", "char_location"}, {"document_index", 0}, {"start_char_index", 0}, {"end_char_index", 1}}}}}))}),
         "Message conversion error: Text `additional_params.citations` is not valid Anthropic citations: missing field `cited_text`"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            Message m = message_from(c.message);
            // The converted message is put into an otherwise empty request so that the real writer
            // renders it. Just the first message is read back, so the unset model and limit do not
            // matter here.
            AnthropicCompletionRequest r;
            r.messages.push_back(std::move(m));
            got = njson::parse(direct(r))["messages"][0].dump();
            // Parsing both sides removes key order from the comparison. If a row expects an error
            // but converts, parsing the error text throws a JSON parse error, which the
            // MessageError handler does not catch, so the row still fails.
            EXPECT_EQ(njson::parse(got), njson::parse(c.expected));
        } catch (const MessageError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    // A conversion failure in preparation is a RequestError; a second forced tool a ProviderError.
    EXPECT_EQ(failure([&] { body_of("claude-sonnet-4", ask({cases[1].message})); }),
              "RequestError: Message conversion error: Unsupported image media type: HEIC");
    auto forced = ask({"hi"});
    forced.tool_choice = kiln_core::ToolChoice{kiln_core::ToolChoice::Kind::Specific, {"a", "b"}};
    EXPECT_EQ(failure([&] { body_of("claude-sonnet-4", forced); }), "ProviderError: Only one tool may be specified to be used by Claude");
    // Changing the kind while leaving the names a and b in place shows that the names count for
    // Specific alone; with Required the two names raise no error and the choice is written as any.
    forced.tool_choice->kind = kiln_core::ToolChoice::Kind::Required;
    EXPECT_EQ(body_of("claude-sonnet-4", forced)["tool_choice"].dump(), R"({"type":"any"})");
}

// ---- cache markers

struct Marked {
    // The three places below the top level where a marker can sit. The helper in the test passes
    // them on by reference, so the effects are read from the same object after the call.
    std::vector<SystemContent> system;
    std::vector<Message> messages;
    std::vector<Value> tools;
};

// Builds a tool as raw JSON, the form in which the marker code receives tools. The extra members
// are merged last, so they can add a cache_control or override one of the base members.
Value tool(const char* name, njson extra = njson::object()) {
    njson t = {{"name", name}, {"input_schema", {{"type", "object"}}}};
    t.update(extra);
    return Value(std::move(t));
}

// Walks through the marker rules in turn: the budget of four, removal of null markers, the order
// of lifetimes, where manual caching puts its markers, and how the top-level marker is resolved.
TEST(AnthropicCache, markers_are_cleaned_counted_placed_and_ordered) {
    // A marker without a ttl stands for the 5-minute default, so plain and hour are the short and
    // the long lifetime that the ordering checks play against each other.
    const njson plain = {{"type", "ephemeral"}};
    const njson hour = {{"type", "ephemeral"}, {"ttl", "1h"}};
    // The lambda takes the top-level marker before the prefix lifetime, the reverse of
    // apply_prompt_cache_control, so that the rarely needed prefix can be defaulted. Mind the swap
    // when adding a call.
    auto apply = [](Marked& m, bool caching, std::optional<CacheControl> top, std::optional<CacheTtl> prefix = std::nullopt) {
        apply_prompt_cache_control(m.system, m.messages, m.tools, caching, prefix, top);
    };
    // Uses up the whole budget of four with tool markers, so one more marker from anywhere crosses
    // the limit.
    auto four = [&](njson marker) {
        Marked m;
        for (const char* n : {"a", "b", "c", "d"}) m.tools.push_back(tool(n, {{"cache_control", marker}}));
        return m;
    };
    Marked ok = four(plain);
    EXPECT_NO_THROW(apply(ok, false, std::nullopt));
    Marked over = four(plain);
    // The top-level marker takes one of the four places. That leaves 3 for the tools, and their 4
    // markers are too many, although the same tools passed just above without it.
    EXPECT_EQ(failure([&] { apply(over, false, CacheControl{}); }),
              "RequestError: Too many Anthropic tool `cache_control` markers: 4 exceeds the available prompt caching budget of 3");
    Marked five = four(plain);
    five.tools.push_back(tool("e", {{"cache_control", plain}}));
    EXPECT_EQ(failure([&] { apply(five, false, std::nullopt); }),
              "RequestError: Too many Anthropic tool `cache_control` markers: 5 exceeds the available prompt caching budget of 4");

    Marked nulled;
    nulled.tools.push_back(tool("a", {{"cache_control", nullptr}}));
    apply(nulled, false, std::nullopt);
    EXPECT_FALSE(nulled.tools[0].raw().contains("cache_control"));

    Marked order;
    order.tools.push_back(tool("a", {{"cache_control", plain}}));
    // The tool marker comes before the top-level one in the order that is checked. A 5-minute tool
    // followed by a 1-hour top level is therefore refused, while the hour_first case turns the two
    // around and passes.
    EXPECT_EQ(failure([&] { apply(order, false, CacheControl{CacheTtl::OneHour}); }),
              "RequestError: Anthropic cache_control markers with ttl `1h` must appear before markers with the default 5-minute TTL");
    Marked hour_first;
    hour_first.tools.push_back(tool("a", {{"cache_control", hour}}));
    EXPECT_NO_THROW(apply(hour_first, false, CacheControl{}));

    // Manual caching: final non-deferred tool, last system block, the tail only.
    Marked manual;
    // B is last in the list but deferred, so the marker has to go to A. Choosing simply the last
    // tool would fail both tool checks below.
    manual.tools = {tool("A"), tool("B", {{"defer_loading", true}})};
    manual.system = {SystemContent{"s1", std::nullopt}, SystemContent{"s2", std::nullopt}};
    Content marked = Content::text_block("old");
    // This older message starts out with a marker of its own. Manual caching has to clear it and
    // mark just the last block of the last message, here the tool result.
    marked.cache_control = CacheControl{};
    Content result;
    result.kind = Content::Kind::ToolResult;
    result.tool_use_id = "t";
    manual.messages = {Message{Role::User, {marked}}, Message{Role::User, {Content::text_block("x"), result}}};
    apply(manual, true, std::nullopt);
    EXPECT_EQ(manual.tools[0].raw()["cache_control"], plain);
    EXPECT_FALSE(manual.tools[1].raw().contains("cache_control"));
    EXPECT_FALSE(manual.system[0].cache_control);
    EXPECT_EQ(manual.system[1].cache_control, CacheControl{});
    EXPECT_FALSE(manual.messages[0].content[0].cache_control);
    EXPECT_FALSE(manual.messages[1].content[0].cache_control);
    EXPECT_EQ(manual.messages[1].content[1].cache_control, CacheControl{});

    Marked thinking_tail;
    Content thought;
    thought.kind = Content::Kind::Thinking;
    thinking_tail.messages = {Message{Role::Assistant, {thought}}};
    // A thinking block at the tail gets no marker, and the call still succeeds without one.
    apply(thinking_tail, true, std::nullopt);
    EXPECT_FALSE(thinking_tail.messages[0].content[0].cache_control);

    Marked with_top;
    with_top.messages = {Message{Role::User, {marked}}};
    // With a top-level marker present, the block's existing marker is cleared and the tail
    // receives no new one, even though manual caching is on.
    apply(with_top, true, CacheControl{});
    EXPECT_FALSE(with_top.messages[0].content[0].cache_control);

    // Four markers are already spent and the final tool e has none. Manual caching needs one
    // there, finds no budget left and reports it. In last_marked the final tool d already carries
    // its marker, so the same four are fine.
    Marked exhausted = four(plain);
    exhausted.tools.push_back(tool("e"));
    EXPECT_EQ(failure([&] { apply(exhausted, true, std::nullopt); }),
              "RequestError: Anthropic manual prompt caching requires a cache_control marker on the final non-deferred "
              "tool, but explicit tool markers exhaust the available cache point budget");
    Marked last_marked = four(plain);
    EXPECT_NO_THROW(apply(last_marked, true, std::nullopt));

    // There is nothing here to mark, yet the call must still fail: the 5-minute prefix and the
    // 1-hour top level contradict each other regardless of content.
    Marked conflict;
    EXPECT_NE(failure([&] { apply(conflict, false, CacheControl{CacheTtl::OneHour}, CacheTtl::FiveMinutes); })
                  .find("conflicts with the 1-hour top-level cache TTL"),
              std::string::npos);

    Value params(njson{{"cache_control", {{"type", "ephemeral"}}}, {"k", 1}});
    EXPECT_EQ(failure([&] { resolve_top_level_cache_control(true, CacheTtl::OneHour, params); }),
              "RequestError: Anthropic `additional_params.cache_control` conflicts with the typed automatic caching TTL");
    // The marker is gone from the parameters even though the call threw, so it is taken out before
    // the two lifetimes are compared. A caller that catches the error cannot expect its parameters
    // unchanged.
    EXPECT_EQ(params.dump(), R"({"k":1})");
    Value none(njson{{"k", 1}});
    // Without a marker in the parameters, the first argument decides: true with no lifetime gives
    // a default marker, false gives none.
    EXPECT_EQ(resolve_top_level_cache_control(true, std::nullopt, none), CacheControl{});
    EXPECT_FALSE(resolve_top_level_cache_control(false, std::nullopt, none));
}

// ---- strict tool schemas

TEST(AnthropicSchema, strict_transform_of_the_worked_example) {
    // The root is nothing but a reference with a description. Tool schemas need an object at the
    // root, so the expected result copies the members of Args up beside the description and keeps
    // $defs, with the definition itself transformed as well.
    Value schema = Value::parse(R"({
        "$ref": "#/$defs/Args", "description": "Tool args",
        "$defs": {"Args": {"type": "object", "required": ["path"], "properties": {
            "path": {"type": "string", "format": "uri", "maxLength": 200},
            "mode": {"oneOf": [{"const": "a"}, {"const": "b"}]},
            "count": {"type": "integer", "minimum": 1}}}}})");
    sanitize_strict_tool_schema(schema);
    // Limits move into the description as readable text, so maxLength 200 becomes {maxLength:
    // 200}, while the uri format stays a real member and oneOf is renamed to anyOf. The required
    // list still names path alone. Key order is free here because trees are compared.
    const Value expected = Value::parse(R"({
        "$defs": {"Args": {"type": "object", "additionalProperties": false, "required": ["path"], "properties": {
            "path": {"type": "string", "format": "uri", "description": "{maxLength: 200}"},
            "mode": {"anyOf": [{"const": "a"}, {"const": "b"}]},
            "count": {"type": "integer", "description": "{minimum: 1}"}}}},
        "type": "object", "description": "Tool args", "additionalProperties": false, "required": ["path"],
        "properties": {
            "path": {"type": "string", "format": "uri", "description": "{maxLength: 200}"},
            "mode": {"anyOf": [{"const": "a"}, {"const": "b"}]},
            "count": {"type": "integer", "description": "{minimum: 1}"}}})");
    EXPECT_EQ(schema, expected) << schema.dump();

    // With the model's strict switch on, every tool of a request goes out strict.
    GenericCompletionModel strict(offline_client(), "claude-sonnet-4");
    // The switch belongs to the model, not to the request or the tool. The tool's schema has no
    // type, and the output shows object being added along with the strict flag.
    strict.strict_tools = true;
    kiln_core::CompletionRequest req = ask({"hi"});
    req.tools.push_back(kiln_core::ToolDefinition{"t", "d", Value::parse(R"({"properties":{"a":{"type":"string","pattern":"x"}}})")});
    EXPECT_EQ(njson::parse(direct(strict.prepare_request(req, false).first))["tools"].dump(),
              R"([{"description":"d","input_schema":{"additionalProperties":false,"properties":{"a":{"description":"{pattern: x}",)"
              R"("type":"string"}},"type":"object"},"name":"t","strict":true}])");

    AnthropicExt ext;
    ToolDefinition def{"t", "d", Value::parse(R"({"properties":{"a":{"type":"string"}}})"), false, std::nullopt};
    // Changes the definition in place: it sets the flag, which starts as false, and transforms the
    // schema in the same call.
    ext.enable_strict_tool_use(def);
    EXPECT_TRUE(def.strict);
    EXPECT_EQ(def.input_schema.dump(), R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"type":"object"})");
}

// Covers inputs that the worked example does not reach. Keywords that cannot stay are gathered
// into one braced text, sorted by name and placed after an existing description with a blank line
// between, as in the last row with D.
TEST(AnthropicSchema, strict_transform_edge_cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A chain from A to B is followed to its string type, but a cycle or a foreign file leaves the
    // $ref standing, and the foreign one loses its description. Where the root and its target
    // disagree, the outer title wins, while the two minimums are both recorded: 1 as minimum and 2
    // under rootRefSiblingConstraints. Properties of the same name from two allOf members are
    // joined by an inner allOf. With anyOf present, oneOf and type are dropped. minItems 1 stays,
    // 2 moves to the description.
    const Case cases[] = {
        {"true", "true"},
        {R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"string"}}})",
         R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"string"}},"type":"string"})"},
        {R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"}}})",
         R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"}},"$ref":"#/$defs/A"})"},
        {R"({"$ref":"other.json","description":"d"})", R"({"$ref":"other.json"})"},
        {R"({"$ref":"#/$defs/A","title":"outer","minimum":2,"$defs":{"A":{"type":"integer","title":"inner","minimum":1}}})",
         R"({"$defs":{"A":{"type":"integer","title":"inner","description":"{minimum: 1}"}},"type":"integer","title":"outer",)"
         R"("description":"{minimum: 1, rootRefSiblingConstraints: {\"minimum\":2}}"})"},
        {R"({"allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"integer"}}}]})",
         R"({"type":"object","additionalProperties":false,"properties":{"a":{"allOf":[{"type":"string"},{"type":"integer"}]}}})"},
        {R"({"type":"object","allOf":[3]})",
         R"({"type":"object","additionalProperties":false,"properties":{},"description":"{rootAllOfConstraints: {\"allOf\":[3]}}"})"},
        {R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}],"type":"string"})", R"({"anyOf":[{"type":"string"}]})"},
        {R"({"type":"string","format":"regex"})", R"({"type":"string","description":"{format: regex}"})"},
        {R"({"type":"array","minItems":2,"items":{"type":"string","required":["x"]}})",
         R"({"type":"array","items":{"type":"string","description":"{required: [\"x\"]}"},"description":"{minItems: 2}"})"},
        {R"({"type":"array","minItems":1})", R"({"type":"array","minItems":1})"},
        {R"({"type":"object","description":"D","maxProperties":3,"items":{}})",
         R"({"type":"object","properties":{},"additionalProperties":false,"description":"D\n\n{items: {}, maxProperties: 3}"})"},
    };
    for (const auto& c : cases) {
        Value s = Value::parse(c.in);
        // Rewrites the value in place, which is why each row is parsed into a fresh s and the
        // failure message shows the result next to the input.
        sanitize_strict_tool_schema(s);
        EXPECT_EQ(s, Value::parse(c.out)) << c.in << " gave " << s.dump();
    }
}

// Members kept where they are, renamed, replaced or moved into the description.
TEST(AnthropicSchema, strict_transform_keeps_renames_and_replaces_members) {
    // Covers members of the wrong shape. An anyOf that is not an array gives way to the renamed
    // oneOf, properties [1] becomes {}, and a string required or a numeric title is dropped.
    // additionalProperties true is forced to false. A list of types and the email format stay,
    // while a description that is an object is replaced by the generated text. Beside a $ref, the
    // title is removed both at the root and inside items.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"anyOf":{"type":"string"},"oneOf":[{"type":"integer","minimum":0},{"enum":"x"}],"type":"object"})",
         R"({"additionalProperties":false,"anyOf":[{"description":"{minimum: 0}","type":"integer"},{}],"properties":{}})"},
        {R"({"type":"object","properties":[1],"additionalProperties":true,"required":"a","title":7})",
         R"({"additionalProperties":false,"properties":{},"type":"object"})"},
        {R"({"$ref":"#/x","$defs":[1],"definitions":{"A":{"type":"string","maxLength":2}},"title":"t"})",
         R"({"$ref":"#/x","definitions":{"A":{"description":"{maxLength: 2}","type":"string"}}})"},
        {R"({"type":["string","null"],"format":"email","description":{"d":1},"minLength":1,"$comment":"c\u00e9"})",
         R"({"description":"{$comment: c\u00e9, minLength: 1}","format":"email","type":["string","null"]})"},
        {R"({"type":"array","items":{"oneOf":[{"$ref":"#/$defs/A","title":"dropped"}]},"minItems":0,"maxItems":1.5})",
         R"({"description":"{maxItems: 1.5}","items":{"anyOf":[{"$ref":"#/$defs/A"}]},"minItems":0,"type":"array"})"},
    };
    for (const auto& [in, out] : cases) {
        Value s = Value::parse(in);
        sanitize_strict_tool_schema(s);
        EXPECT_EQ(s.dump(), Value::parse(out).dump()) << in;
    }
}

// A root allOf member whose target holds an allOf back to itself merged
// without end (a stack overflow); the inner member is now set aside.
TEST(AnthropicSchema, strict_transform_sets_aside_an_all_of_member_that_refers_back_to_itself) {
    // C contains an allOf that points back to C, so expanding it in full would never end. One
    // level is taken in, and the inner allOf is kept as text in the description under
    // rootRefSiblingConstraints, while the definition under $defs stays as it was.
    Value s = Value::parse(R"({"allOf":[{"$ref":"#/$defs/C"}],"$defs":{"C":{"allOf":[{"$ref":"#/$defs/C"}]}}})");
    sanitize_strict_tool_schema(s);
    EXPECT_EQ(s.dump(), R"({"$defs":{"C":{"allOf":[{"$ref":"#/$defs/C"}]}},)"
                        R"("description":"{rootRefSiblingConstraints: {\"allOf\":[{\"$ref\":\"#/$defs/C\"}]}}"})");
}

}  // namespace
}  // namespace velmora::kiln_core::providers::anthropic

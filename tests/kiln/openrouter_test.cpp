// The OpenRouter flavour: history conversion, body edits, finish reasons,
// normalisation of its records, and a streamed and a whole answer over the
// scripted model peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/openai/openrouter.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::openai {
namespace openrouter_test {

namespace orr = openrouter;
using njson = nlohmann::json;
using test::ModelPeer;
using test::run_async;
using test::Transcript;

// Converts one history message and collects the resulting wire messages as a JSON array. The size
// matters to the tests: a message can turn into none, one or several.
njson wire(const kiln_core::Message& m) {
    njson out = njson::array();
    for (const auto& w : orr::messages_from_chat_message(m)) out.push_back(to_value(w).raw());
    return out;
}

// Returns the text of a refused conversion, or the empty string when the conversion succeeds. The
// expected texts are all non-empty, so an accepted message fails the comparison.
std::string conversion_error(const kiln_core::Message& m) {
    try {
        orr::messages_from_chat_message(m);
    } catch (const MessageError& e) {
        return e.conversion_error();
    }
    return "";
}

// Builds a tool result that carries two ids: the program's own, fixed at "own-1", and the
// provider's, "call-1" by default. Passing nullopt leaves the provider id out, which is how the
// fallback to the own id is tested.
kiln_core::ToolResult result(std::vector<ToolResultContent> parts, std::optional<std::string> call_id = "call-1") {
    kiln_core::ToolResult r;
    r.call = ToolCallId::from("own-1");
    if (call_id) r.provider = ProviderCallId::from_wire(*call_id, std::nullopt);
    r.content = std::move(parts);
    return r;
}

kiln_core::Message user(std::vector<kiln_core::UserContent> parts) { return kiln_core::UserMessage{std::move(parts)}; }
kiln_core::Message assistant(std::vector<kiln_core::AssistantContent> parts) {
    kiln_core::AssistantMessage m;
    m.content = std::move(parts);
    return m;
}

TEST(OpenRouterFlavour, user_messages_split_around_tool_results) {
    auto text = [](std::string s) { return kiln_core::UserContent::text(std::move(s)); };
    // Text, result, text, result must become four wire messages in the same order. Gathering the
    // texts into one user message would move "B" ahead of the first result.
    const njson got = wire(user({text("A"), result({ToolResultContent::text("r1")}), text("B"),
                                 result({ToolResultContent::json(Value::parse(R"({"a":1})")), ToolResultContent::text("x")},
                                        std::nullopt)}));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["role"], "user");
    EXPECT_EQ(got[1]["role"], "tool");
    EXPECT_EQ(got[1]["tool_call_id"], "call-1");
    EXPECT_EQ(got[1]["content"], "r1");
    EXPECT_EQ(got[2]["role"], "user");
    // This result has no provider id, so the own id is sent in its place.
    EXPECT_EQ(got[3]["tool_call_id"], "own-1");
    // A tool message has one content string here: the JSON part is written as compact text and the
    // parts are joined by a line break.
    EXPECT_EQ(got[3]["content"], "{\"a\":1}\nx");
    // A message made up of results only gives no empty user message beside them, and one without
    // parts gives nothing at all.
    EXPECT_EQ(wire(user({result({ToolResultContent::text("only")})})).size(), 1u);
    EXPECT_TRUE(wire(user({})).empty());
}

TEST(OpenRouterFlavour, media_parts_follow_the_source_tables) {
    using D = DocumentSourceKind;
    // These helpers set only the source and the media type, the two inputs that decide how a part
    // is converted, and leave the other members empty.
    auto image = [](D d, std::optional<ImageMediaType> t) { return kiln_core::Image{std::move(d), t, std::nullopt, std::nullopt}; };
    auto audio = [](D d, std::optional<AudioMediaType> t) { return kiln_core::Audio{std::move(d), t, std::nullopt}; };
    auto doc = [](D d, std::optional<DocumentMediaType> t) { return kiln_core::Document{std::move(d), t, std::nullopt}; };
    // Each row is converted as the only part of its own user message, so the text it yields can
    // come from no other part.
    struct Bad {
        kiln_core::UserContent part;
        std::string text;
    } bad[] = {
        {image(D::base64("AA"), std::nullopt), "Image media type required for base64 encoding"},
        {image(D::file_id("f"), ImageMediaType::PNG), "File IDs are not supported for images"},
        {image(D::raw({1}), ImageMediaType::PNG), "Raw bytes not supported, encode as base64 first"},
        {image(D::string("s"), ImageMediaType::PNG), "String source not supported for images"},
        {image(D::unknown(), ImageMediaType::PNG), "Image has no data"},
        {audio(D::url("u"), AudioMediaType::MP3), "OpenRouter does not support audio URLs, encode as base64 first"},
        {audio(D::base64("AA"), std::nullopt), "Audio media type required for base64 encoding"},
        {audio(D::string("s"), AudioMediaType::MP3), "String source not supported for audio"},
        {doc(D::file_id("f"), DocumentMediaType::PDF), "Provider file IDs are not supported for OpenRouter document inputs"},
        {doc(D::raw({1}), DocumentMediaType::PDF), "Raw bytes not supported for documents, encode as base64 first"},
        {doc(D::unknown(), DocumentMediaType::PDF), "Document has no data"},
        {result({ToolResultContent(kiln_core::Image{D::url("u"), std::nullopt, std::nullopt, std::nullopt})}),
         "OpenRouter does not support images in tool results"},
    };
    for (const auto& b : bad) EXPECT_EQ(conversion_error(user({b.part})), b.text);

    // The four accepted parts share one user message, so the checks below can find them by their
    // order in its content array.
    const njson ok = wire(user({image(D::base64("AAAA"), ImageMediaType::PNG), doc(D::base64("JVBE"), std::nullopt),
                                doc(D::url("https://x/y.css"), DocumentMediaType::CSS), doc(D::string("plain"), DocumentMediaType::TXT)}));
    const njson& parts = ok[0]["content"];
    EXPECT_EQ(parts[0]["image_url"]["url"], "data:image/png;base64,AAAA");
    // Base64 documents without a media type are sent as PDF, whereas images and audio without one
    // are refused above.
    EXPECT_EQ(parts[1]["file"]["file_data"], "data:application/pdf;base64,JVBE");
    // A filename may be absent or null here; both count as no name.
    EXPECT_FALSE(parts[1]["file"].contains("filename") && !parts[1]["file"]["filename"].is_null());
    // A document URL is passed on as it is in file_data, with no data prefix, and gets the general
    // name "document".
    EXPECT_EQ(parts[2]["file"]["file_data"], "https://x/y.css");
    EXPECT_EQ(parts[2]["file"]["filename"], "document");
    // A document held as a plain string needs no file and becomes an ordinary text part.
    EXPECT_EQ(parts[3]["type"], "text");
    EXPECT_EQ(parts[3]["text"], "plain");
}

TEST(OpenRouterFlavour, assistant_reasoning_and_tool_calls_become_details) {
    Reasoning two;
    two.id = "r";
    // Two contents under one reasoning id become two separate details, which take indexes 0 and 1.
    two.content = {ReasoningContent::plain("t", "sig"), ReasoningContent::summary("s")};
    Reasoning one;
    one.id = "";  // an empty id is sent as none
    one.content = {ReasoningContent::redacted("red")};
    auto call = kiln_core::ToolCall::from_wire("call-9", ToolFunction{"f", Value::parse("{}")});
    // The signature is what gives this tool call a reasoning detail of its own, as encrypted data
    // under the call's id.
    call.signature = "sg";
    const njson got = wire(assistant({two, call, one}));
    // Reasoning and tool calls are gathered into a single assistant message, not split the way
    // user messages are.
    ASSERT_EQ(got.size(), 1u);
    const njson& d = got[0]["reasoning_details"];
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0]["index"], 0);
    EXPECT_EQ(d[1]["index"], 1);
    // The detail made from a tool call has no index but still takes up a place in the list. The
    // reasoning after it therefore has index 3, not 2.
    EXPECT_TRUE(d[2]["index"].is_null());
    EXPECT_EQ(d[2]["type"], "reasoning.encrypted");
    EXPECT_EQ(d[2]["id"], "call-9");
    EXPECT_EQ(d[2]["data"], "sg");
    EXPECT_EQ(d[3]["index"], 3);
    EXPECT_EQ(d[3]["type"], "reasoning.encrypted");
    EXPECT_EQ(d[3]["data"], "red");
    EXPECT_TRUE(d[3]["id"].is_null());
    EXPECT_EQ(got[0]["tool_calls"][0]["id"], "call-9");

    // The tool call's additional params: a whole detail, the minimal form, or nothing.
    struct Case {
        const char* params;
        // A whole detail in the params is used as it stands, without the signature. Otherwise a
        // signature is needed: with "sg", the id and format come from the params, and an id that
        // is not a string, like 5, is replaced by the call's id "call-9". Without a signature
        // there is no detail.
        std::optional<std::string> signature;
        const char* detail;  // compact JSON, or "" for none
    } cases[] = {
        {R"({"type":"reasoning.text","text":"t"})", "ignored", R"({"format":null,"id":null,"index":null,"signature":null,"text":"t","type":"reasoning.text"})"},
        {R"({"id":"r1","format":"f"})", "sg", R"({"data":"sg","format":"f","id":"r1","index":null,"type":"reasoning.encrypted"})"},
        {R"({"id":"r1"})", std::nullopt, ""},
        {R"({"id":5})", "sg", R"({"data":"sg","format":null,"id":"call-9","index":null,"type":"reasoning.encrypted"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto with = kiln_core::ToolCall::from_wire("call-9", ToolFunction{"f", Value::parse("{}")});
        with.additional_params = Value::parse(c.params);
        with.signature = c.signature;
        const njson m = wire(assistant({with}))[0];
        // No detail may be written as a missing member or as an empty list; both are accepted.
        if (*c.detail == '\0') {
            EXPECT_FALSE(m.contains("reasoning_details") && !m["reasoning_details"].empty());
        } else {
            EXPECT_EQ(m["reasoning_details"][0].dump(), c.detail);
        }
    }
}

TEST(OpenRouterFlavour, response_images_are_dropped_from_history_and_others_refused) {
    auto marked = orr::response_image_to_assistant_content("https://x/i.png");
    // The image was the only content, so after it is dropped no assistant message is left to send.
    EXPECT_TRUE(wire(assistant({marked})).empty());
    // The copy differs from the dropped image only in its additional params. Being response_only
    // is not enough: with another source the image is refused, not silently left out.
    auto other = marked;
    other.additional_params = AdditionalParams::make(
        Value::parse(R"({"openrouter":{"response_only":true,"source":"elsewhere"}})"));
    EXPECT_EQ(conversion_error(assistant({other})),
              "OpenRouter does not support assistant image content in request history; pass images as user image inputs instead");

    auto data = orr::response_image_to_assistant_content("data:image/png;base64,AAAA");
    // A data URL is taken apart into its media type and bare base64 payload. An ordinary link
    // stays a URL source.
    EXPECT_EQ(data.data.kind, DocumentSourceKind::Kind::Base64);
    EXPECT_EQ(data.data.text, "AAAA");
    EXPECT_EQ(data.media_type, ImageMediaType::PNG);
    EXPECT_EQ(marked.data.kind, DocumentSourceKind::Kind::Url);
}

TEST(OpenRouterFlavour, body_finalisation_marks_the_first_system_message_and_renames_reasoning) {
    const char* body = R"({"messages":[
        {"role":"system","content":"S1"},{"role":"system","content":"S2"},
        {"role":"assistant","content":"a","reasoning_content":"x","reasoning":"old"}]})";
    Value with = Value::parse(body);
    // The third option turns on the cache marker; the run with default options further down leaves
    // the system message alone.
    orr::finalize_request_body(with, {false, false, true});
    const njson& m = with.raw()["messages"];
    // Plain string content cannot carry a marker, so it is rewritten as an array with one text
    // part that holds cache_control.
    EXPECT_EQ(m[0]["content"].dump(), R"([{"cache_control":{"type":"ephemeral"},"text":"S1","type":"text"}])");
    // Only the first system message is marked; the second keeps its string form.
    EXPECT_EQ(m[1]["content"], "S2");
    // The value of reasoning_content moves to reasoning and overwrites the "old" text already
    // there.
    EXPECT_EQ(m[2]["reasoning"], "x");
    EXPECT_FALSE(m[2].contains("reasoning_content"));

    Value without = Value::parse(body);
    orr::finalize_request_body(without, {});
    EXPECT_EQ(without.raw()["messages"][0]["content"], "S1");
    // The renaming does not depend on the options, unlike the cache marker.
    EXPECT_EQ(without.raw()["messages"][2]["reasoning"], "x");

    // The first system message already has array content and is left unchanged. The marker does
    // not pass on to the second one, although its content is a plain string.
    Value string_last = Value::parse(R"({"messages":[{"role":"system","content":["s"]},{"role":"system","content":"S2"}]})");
    orr::finalize_request_body(string_last, {false, false, true});
    EXPECT_EQ(string_last.raw()["messages"].dump(), R"([{"content":["s"],"role":"system"},{"content":"S2","role":"system"}])");
}

TEST(OpenRouterFlavour, finish_reasons) {
    using FK = FinishReason::Kind;
    // The native reason counts only when the normal one is missing or empty. "STOP" in the normal
    // field is compared by exact case and stays an other reason, even though the native "end_turn"
    // beside it is a known one. An unknown native name keeps its spelling, and an empty one yields
    // no reason.
    struct Case {
        std::optional<std::string> finish, native;
        std::optional<FinishReason> want;
    } cases[] = {
        {std::nullopt, "END_TURN", FinishReason::of(FK::Stop)},
        {std::nullopt, "Weird", FinishReason::other_reason("Weird")},
        {"", "MAX_OUTPUT_TOKENS", FinishReason::of(FK::Length)},
        {"STOP", "end_turn", FinishReason::other_reason("STOP")},
        {"tool_calls", std::nullopt, FinishReason::of(FK::ToolCalls)},
        {std::nullopt, "prohibited_content", FinishReason::of(FK::ContentFilter)},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(orr::choice_finish_reason(c.finish, c.native), c.want);
}

// Puts one choice into an otherwise fixed record. The arguments are pasted in as raw JSON, so a
// finish reason must bring its own quotes and a missing value is written as null.
orr::CompletionResponse response(const char* message, const char* finish = R"("stop")", const char* usage = "null") {
    return orr::read_completion_response(Value::parse(std::string(R"({"id":"gen-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"finish_reason":)") +
                                                      finish + R"(,"message":)" + message + R"(}],"usage":)" + usage + "}"));
}

TEST(OpenRouterFlavour, normalisation) {
    // Details regrouped by id and ordered by index.
    auto r = orr::normalize(response(R"({"role":"assistant","content":"","reasoning_details":[
        {"type":"reasoning.text","id":"a","index":1,"text":"B"},{"type":"reasoning.text","id":"a","index":0,"text":"A"},
        {"type":"reasoning.summary","id":"b","summary":"S"}]})"), "openrouter");
    // Three details and one empty content string give three items: the two details with id "a"
    // merge, "b" stands alone, and the text comes last.
    ASSERT_EQ(r.choice.size(), 3u);
    const auto& a = std::get<Reasoning>(r.choice[0]);
    EXPECT_EQ(a.id, "a");
    ASSERT_EQ(a.content.size(), 2u);
    // "B" arrived first but has index 1, so "A" with index 0 is placed before it.
    EXPECT_EQ(a.content[0].text, "A");
    EXPECT_EQ(a.content[1].text, "B");
    EXPECT_EQ(std::get<Reasoning>(r.choice[1]).content[0].kind, ReasoningContent::Kind::Summary);
    // The empty content string still yields a text item here, while the message without content
    // below yields none.
    EXPECT_EQ(std::get<Text>(r.choice[2]).text, "");

    auto refusal = orr::normalize(response(R"({"role":"assistant","refusal":"no"})"), "openrouter");
    // A refusal is passed on as ordinary text when the message has no content.
    EXPECT_EQ(std::get<Text>(refusal.choice.at(0)).text, "no");

    // An empty answer is accepted when the length limit explains it; the same message under "stop"
    // must throw.
    EXPECT_TRUE(orr::normalize(response(R"({"role":"assistant"})", R"("length")"), "openrouter").choice.empty());
    try {
        orr::normalize(response(R"({"role":"assistant"})"), "openrouter");
        // Makes the test fail if normalize returns, since the check in the handler would then
        // never run.
        ADD_FAILURE() << "an empty answer was accepted";
    } catch (const CompletionError& e) {
        EXPECT_STREQ(e.what(), CompletionError::response("Response contained no message or tool call (empty)").what());
    }
    auto call = orr::normalize(response(R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
                               "openrouter");
    // The record was built with the default "stop"; the tool call in it changes the reason to
    // ToolCalls.
    EXPECT_EQ(call.finish_reason, FinishReason::of(FinishReason::Kind::ToolCalls));

    auto image = orr::normalize(response(R"({"role":"assistant","images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})"),
                                "openrouter");
    // Images from an answer carry additional params. The history conversion looks at these params
    // to tell images it may drop from those it must refuse.
    EXPECT_TRUE(std::get<kiln_core::Image>(image.choice.at(0)).additional_params);

    // Output tokens fall back to total minus prompt, never below zero.
    EXPECT_EQ(orr::to_neutral(orr::read_usage(Value::parse(R"({"prompt_tokens":4,"completion_tokens":0,"total_tokens":10})"))).output_tokens, 6u);
    // Subtracting prompt 4 from total 3 would wrap round to a huge number in unsigned arithmetic,
    // so the result has to stop at 0.
    EXPECT_EQ(orr::to_neutral(orr::read_usage(Value::parse(R"({"prompt_tokens":4,"total_tokens":3})"))).output_tokens, 0u);
    auto cached = orr::to_neutral(orr::read_usage(Value::parse(
        R"({"prompt_tokens":4,"total_tokens":9,"cost":0.5,"prompt_tokens_details":{"cached_tokens":2,"cache_write_tokens":1},"completion_tokens_details":{"reasoning_tokens":3}})")));
    // The provider's cached_tokens are the tokens read from the cache, and its cache_write_tokens
    // are those that created entries in it.
    EXPECT_EQ(cached.cache_read_input_tokens, 2u);
    EXPECT_EQ(cached.cache_creation_input_tokens, 1u);
    EXPECT_EQ(cached.reasoning_tokens, 3u);
}

TEST(OpenRouterFlavour, whole_and_streamed_answers_over_the_peer) {
    ModelPeer peer;
    Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-or")).build();
    // The options given here lead to the cache marker and the strict tool flag that are checked in
    // the sent body.
    GenericCompletionModel m(client, "vendor/model", openrouter_flavour({true, false, true}));
    // The same request serves both the whole and the streamed call, so the two answers differ only
    // in what the peer is scripted to send.
    kiln_core::CompletionRequest req;
    req.preamble = "be brief";
    req.chat_history.push_back(kiln_core::Message::user("hi"));
    req.output_schema = Value::parse(R"({"title":"Answer","type":"object","properties":{}})");
    req.tools.push_back(kiln_core::ToolDefinition{"f", "d", Value::parse(R"({"type":"object"})")});

    // The script has to be in place before the call starts, because the peer answers from it.
    peer.script({Transcript{200,
                            {{"content-type", "application/json"}},
                            Transcript::Framing::Length,
                            {{R"({"id":"gen-1","object":"chat.completion","created":7,"model":"vendor/model","provider":"Up",
                                  "choices":[{"index":0,"native_finish_reason":"end_turn","finish_reason":null,
                                  "message":{"role":"assistant","content":"hello"}}],
                                  "usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"cost":0.01}})",
                              0}}}});
    auto answer = run_async(m.completion(req));
    EXPECT_EQ(std::get<Text>(answer.choice.at(0)).text, "hello");
    // The body has a null finish_reason, so Stop comes from the native "end_turn".
    EXPECT_EQ(answer.finish_reason, FinishReason::of(FinishReason::Kind::Stop));
    // The provider member names the flavour, whereas the upstream's own "provider" value, "Up",
    // stays available in the raw response.
    EXPECT_EQ(answer.provider, "openrouter");
    EXPECT_EQ(answer.usage.output_tokens, 2u);
    EXPECT_EQ(answer.raw_response.raw()["provider"], "Up");
    // Reads back what the client really sent, so the edits are checked as they appear on the wire.
    const njson body = njson::parse(peer.requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
    // The schema's title becomes the name of the response format.
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "Answer");
    EXPECT_EQ(body["tools"][0]["function"]["strict"], true);

    std::string sse;
    for (const char* frame : {
             R"({"id":"gen-2","model":"vendor/model","choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning_details":[{"type":"reasoning.encrypted","id":"enc-1","data":"QUJD"}]}}]})",
             R"({"id":"gen-2","model":"vendor/model","choices":[{"index":0,"delta":{"content":"Hi"}}]})",
             R"({"id":"gen-2","model":"vendor/model","choices":[{"index":0,"delta":{},"finish_reason":null,"native_finish_reason":"MAX_TOKENS"}]})",
             R"({"id":"gen-2","model":"vendor/model","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":1,"cache_write_tokens":0}}})"}) {
        // In an event stream a blank line ends each event, so every frame needs both line breaks;
        // without the second, frames would run together.
        sse += std::string("data: ") + frame + "\n\n";
    }
    sse += "data: [DONE]\n\n";
    // Close framing announces no length: the body lasts until the peer closes the connection.
    peer.script({Transcript{200, {{"content-type", "text/event-stream"}}, Transcript::Framing::Close, {{sse, 0}}}});
    // The coroutine uses m and req through the closure's reference captures. The closure lives
    // until the end of this full expression, so run_async must finish the coroutine here; storing
    // the awaitable and running it later would leave it with a dead closure.
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await m.stream(req);
        std::vector<std::string> out;
        // next() gives an empty value at the end of the stream, which ends the loop.
        while (auto item = co_await s->next()) {
            if (auto* e = std::get_if<CompletionError>(&*item)) {
                // Errors are recorded and reading goes on, so an unexpected one appears in the
                // list and breaks the final comparison.
                out.push_back(std::string("error:") + e->what());
                continue;
            }
            const auto& c = std::get<StreamedAssistantContent>(*item);
            if (auto* t = std::get_if<Text>(&c)) out.push_back("text:" + t->text);
            if (auto* r = std::get_if<streamed::Reasoning>(&c)) {
                // Shows the id, or "-" without one, and the first content only. For an encrypted
                // detail the text is its data, still encoded.
                out.push_back("reasoning:" + r->reasoning.id.value_or("-") + ":" + r->reasoning.content.at(0).text);
            }
            if (auto* f = std::get_if<StreamFinal>(&c)) {
                // The finish reason is printed as the number of its enum value, so reordering
                // FinishReason::Kind would change the expected string.
                out.push_back("final:" + std::to_string(f->usage.output_tokens) + ":" + std::to_string(f->usage.cache_read_input_tokens) +
                              ":" + (f->finish_reason ? std::to_string(static_cast<int>(f->finish_reason->kind)) : "none"));
            }
        }
        co_return out;
    }());
    // The empty content of the first frame yields no text item. In the last entry, 5 is total 8
    // minus prompt 3, because completion_tokens is 0. The first 1 is the cached input, and the
    // second is the reason taken from the native "MAX_TOKENS", which came one frame before the
    // usage.
    EXPECT_EQ(got, (std::vector<std::string>{"reasoning:enc-1:QUJD", "text:Hi", "final:5:1:1"}));
}

}  // namespace
}  // namespace velmora::kiln_core::providers::openai

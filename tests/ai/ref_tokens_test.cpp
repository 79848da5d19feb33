// The reference-token parser of chat messages and the tail of a token's line.
#include <gtest/gtest.h>

#include "ai/flow/ref_tokens.hpp"
#include "core/json/codec.hpp"

namespace velmora {
namespace ref_tokens_test {

using K = ReqRefKind;

}  // namespace
void PrintTo(const ReqRefToken& t, std::ostream* os) {
    *os << "{" << static_cast<int>(t.kind) << ", \"" << t.id << "\", " << t.end << "}";
}
namespace ref_tokens_test {
using ref_tokens::parse_ref_tokens;
using ref_tokens::resolve_token_tail;

TEST(RefTokens, parser_table) {
    struct Case {
        std::string text;
        std::vector<ReqRefToken> tokens;
    };
    const std::string nbsp = "\u00a0", ideo = "\u3000", zwsp = "\u200b";
    const std::vector<Case> cases = {
        {"", {}},
        {"no tokens here", {}},
        {"@[device:abc]", {{K::Device, "abc", 13}}},
        {"see @[group: g1 ] now", {{K::Group, "g1", 17}}},
        // Keys match exactly and whole.
        {"@[Device:abc]", {}},
        {"@[ device:abc]", {}},
        {"@[file:abc]", {}},
        {"@[:abc]", {}},
        {"@[local_path:/a] @[mcp_server:s]", {}},
        // No colon, or an id blank after trimming (NBSP counts as blank).
        {"@[device]", {}},
        {"@[device:]", {}},
        {"@[device:   ]", {}},
        {"@[device:" + nbsp + ideo + "]", {}},
        // The first "]" closes; further colons belong to the id.
        {"@[localpath:/tmp/a:b]", {{K::LocalPath, "/tmp/a:b", 21}}},
        {"@[localpath:/tmp/x]y]", {{K::LocalPath, "/tmp/x", 19}}},
        // No closing bracket: nothing, and nothing after.
        {"@[device:a", {}},
        {"@[device:a @[device:b", {}},
        // A candidate swallows the text up to the next "]".
        {"@[note @[device:a]", {}},
        {"@[device:a @[group:b]", {{K::Device, "a @[group:b", 21}}},
        // Repeats separated by white space only collapse onto the first.
        {"@[device:a] @[device:a]\n@[device:a]", {{K::Device, "a", 11}}},
        {"@[device:a]" + nbsp + "@[device:a]", {{K::Device, "a", 11}}},
        {"@[device:a]" + ideo + "@[device:a]", {{K::Device, "a", 11}}},
        {"@[device:a]" + zwsp + "@[device:a]", {{K::Device, "a", 11}, {K::Device, "a", 25}}},
        {"@[device:a], @[device:a]", {{K::Device, "a", 11}, {K::Device, "a", 24}}},
        {"@[device:a]@[group:a]", {{K::Device, "a", 11}, {K::Group, "a", 21}}},
        {"@[device:a] @[device:b] @[device:a]",
         {{K::Device, "a", 11}, {K::Device, "b", 23}, {K::Device, "a", 35}}},
        // A rejected candidate between twins is plain text.
        {"@[device:a] @[x] @[device:a]", {{K::Device, "a", 11}, {K::Device, "a", 28}}},
        // Ids compare byte for byte after trimming.
        {"@[device:a] @[device: a ]", {{K::Device, "a", 11}}},
        {"@[device:a] @[device:A]", {{K::Device, "a", 11}, {K::Device, "A", 23}}},
        // Every key.
        {"@[skill:x] @[mcptool:s/t] @[mcpprompt:s/p] @[mcpserver:m]",
         {{K::Skill, "x", 10}, {K::McpTool, "s/t", 25}, {K::McpPrompt, "s/p", 42}, {K::McpServer, "m", 57}}},
        // Ids may span lines and carry multi-byte text.
        {"@[localpath:/tmp/日本\n語]", {{K::LocalPath, "/tmp/日本\n語", 28}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ref_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(RefTokens, tail_is_the_rest_of_the_tokens_line) {
    struct Case {
        std::string text;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"@[mcpprompt:srv/review]  main.rs  fast\nmore text", "main.rs  fast"},
        {"@[mcpprompt:srv/review]", ""},
        {"@[mcpprompt:srv/review]\nnext", ""},
        {"@[mcpprompt:s/p] x\r\ny", "x"},
        {"@[mcpprompt:s/p] a @[device:x] b", "a @[device:x] b"},
        // The dropped repeat stays in the tail of the kept token.
        {"@[mcpprompt:s/p] @[mcpprompt:s/p] x", "@[mcpprompt:s/p] x"},
    };
    for (const auto& c : cases) {
        const auto tokens = parse_ref_tokens(c.text);
        ASSERT_FALSE(tokens.empty()) << c.text;
        EXPECT_EQ(resolve_token_tail(c.text, tokens[0].end), c.tail) << c.text;
    }
}

TEST(RefRecords, json_forms_leave_out_what_is_empty) {
    EXPECT_EQ(json::to_text(ReqRefTargets{}), "{}");
    ReqRefTargets t;
    t.devices.push_back({"d1", "web", "10.0.0.1", 2, std::nullopt});
    EXPECT_EQ(json::to_text(t), R"({"devices":[{"device_id":"d1","name":"web","host":"10.0.0.1","os_type":2}]})");
    t.devices[0].profile = "nginx \"edge\"";
    t.groups.push_back({"g1", "lab", {}});
    t.local_paths.push_back({"/tmp/", "tmp", 1});
    EXPECT_EQ(json::to_text(t),
              R"({"groups":[{"group_id":"g1","name":"lab","device_ids":[]}],)"
              R"("devices":[{"device_id":"d1","name":"web","host":"10.0.0.1","os_type":2,"profile":"nginx \"edge\""}],)"
              R"("local_paths":[{"path":"/tmp/","name":"tmp","entry_kind":1}]})");
    EXPECT_EQ(json::to_text(std::vector<ReqRefMcpServer>{{"s1", "fs", {}}}), R"([{"server_id":"s1","name":"fs","tools":[]}])");
    EXPECT_EQ(ref_kind_from_key("localpath"), K::LocalPath);
    EXPECT_EQ(ref_kind_from_key("mcpserver"), K::McpServer);
    EXPECT_EQ(ref_kind_from_key(""), std::nullopt);
}

}  // namespace
}  // namespace velmora
